// The pure parts of the status string: the temperature reading shape, the
// VPN address in ifconfig's output, and the encoded content of the items.
#include "fuzz_support.h"
#include "probes/status_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    if (auto t = probes::parse_temperature(text)) {
        fuzz::expect(!t->node.empty(), "a reading has a node");
        fuzz::expect(t->reading.find('\n') == std::string::npos, "a reading holds no line feed");
    }
    if (auto vpn = probes::vpn_address(text)) fuzz::expect(vpn->starts_with("10.8."), "a VPN address is 10.8.a.b");
    std::string encoded = probes::encode_content(text);
    fuzz::expect(encoded.empty() == text.empty(), "only empty content encodes to nothing");
    fuzz::expect(encoded.find_first_of("\r\n#") == std::string::npos, "encoded content has no line breaks or '#'");
    return 0;
}
