// The disk serial number from the output of "hdparm -i".
#include "fuzz_support.h"
#include "probes/machine_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view output = fuzz::as_text(data, size);
    std::optional<std::string> serial = probes::hdparm_serial(output);
    // Holds in both directions: output that stops right after "SerialNo=" must still give a value,
    // and output without it must give none.
    fuzz::expect(serial.has_value() == (output.find("SerialNo=") != std::string_view::npos),
                 "a serial exactly when SerialNo= stands in the output");
    // Dereferencing serial without a value would be undefined behaviour.
    if (serial) fuzz::expect(serial->find('\n') == std::string::npos, "a serial is one line");
    return 0;
}
