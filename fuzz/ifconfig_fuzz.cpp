// The network inventory from ifconfig's output, and what is made of it.
#include <string>

#include "fuzz_support.h"
#include "probes/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    probes::network_inventory inventory = probes::network_decode(fuzz::as_text(data, size));
    for (const auto& [counter, entry] : inventory) {
        fuzz::expect(counter >= 1, "counters start at 1");
        fuzz::expect(entry.mac.size() == 17, "a mac is 17 characters");
        for (size_t i = 2; i < 17; i += 3) fuzz::expect(entry.mac[i] == '-', "mac groups are joined by '-'");
        fuzz::expect(!entry.description.empty(), "an entry has an interface name");
    }
    std::string list = probes::mac_list(inventory);
    std::optional<std::string> joined = probes::mac_string(inventory);
    fuzz::expect(list.empty() == !joined.has_value(), "MAC list and MAC string agree on emptiness");
    return 0;
}
