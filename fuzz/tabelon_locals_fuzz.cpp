// The Tabelon locals file (tblntloc.000): every comma piece of the input as a
// table list entry, and the whole input read through a file as the handler
// reads it.
#include <string>

#include "fuzz_support.h"
#include "integrators/readers.h"
#include "integrators/tabelon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view content = fuzz::as_text(data, size);
    for (std::string_view line : integrators::split_lines(content)) {
        std::vector<std::string_view> pieces = integrators::comma_fields(integrators::trim_end(line));
        for (std::string_view piece : pieces) {
            integrators::text_set one;
            integrators::add_autocs_piece(piece, one);
            // A range never goes past table 9999; any other piece is one entry.
            fuzz::expect(one.size() <= 10000, "a piece excludes at most the tables 0 to 9999");
            if (one.size() > 1)
                for (const std::string& entry : one) fuzz::expect(entry.size() <= 4, "range entries have four digits at most");
        }
    }

    // Going through the file system costs a hundred times the rest: only
    // inputs whose first byte is a multiple of 8 take that way.
    if (size == 0 || data[0] % 8 != 0) return 0;
    static const std::string path = fuzz::scratch_dir() + "/tblntloc.000";
    fuzz::write_file(path, content);
    integrators::text_set excluded = integrators::extract_autocs_from_locals(path);
    size_t pieces = 0;
    for (std::string_view line : integrators::split_lines(content)) pieces += 1 + line.size() / 2;
    fuzz::expect(excluded.size() <= 10000 + pieces, "the excluded set stays bounded");
    return 0;
}
