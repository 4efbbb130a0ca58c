// The device list from mount's output.
#include "fuzz_support.h"
#include "probes/machine_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const std::string& device : probes::mount_devices(fuzz::as_text(data, size))) {
        fuzz::expect(!device.empty() && device[0] == '/', "a device begins with '/'");
        fuzz::expect(device.find_first_of(" \t\n") == std::string::npos, "a device holds no whitespace");
    }
    return 0;
}
