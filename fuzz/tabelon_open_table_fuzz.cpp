// A Tabelon open-table file (temp/tbln{nnnn}.*) read through a file.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "integrators/tabelon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::scratch_dir() + "/tbln0001.tmp";
    fuzz::write_file(path, fuzz::as_text(data, size));
    std::optional<double> amount = integrators::read_tabelon_temp_file(path);
    if (size < 164) {
        fuzz::expect(!amount, "a short file has no amount");
    } else if (size == 200) {
        fuzz::expect(amount && *amount == 0, "a file of 200 bytes holds 0");
    } else {
        double expected;
        std::memcpy(&expected, data + 156, sizeof expected);  // little-endian machine
        fuzz::expect(amount && std::memcmp(&*amount, &expected, sizeof expected) == 0, "the double at byte 156");
    }
    return 0;
}
