// The Tabelon locals file (tblntloc.000) read through a file, as the handler
// reads it.
#include <string>

#include "fuzz_support.h"
#include "integrators/readers.h"
#include "integrators/tabelon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view content = fuzz::as_text(data, size);
    static const std::string path = fuzz::scratch_dir() + "/tblntloc.000";
    fuzz::write_file(path, content);
    integrators::text_set excluded = integrators::extract_autocs_from_locals(path);
    // Ranges never go past table 9999; every other piece adds one entry.
    size_t pieces = 0;
    for (std::string_view line : integrators::split_lines(content)) pieces += 1 + line.size() / 2;
    fuzz::expect(excluded.size() <= 10000 + pieces, "the excluded set stays bounded");
    return 0;
}
