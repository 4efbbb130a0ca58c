// The client settings file as read_config_file reads it (the parsing part;
// setting the variables is left out).
#include "config/discovery.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const auto& [key, value] : config::parse_client_settings(fuzz::as_text(data, size))) {
        fuzz::expect(!key.empty() && key.find('=') == std::string::npos, "a key is not empty and holds no '='");
        fuzz::expect(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
                     "a setting is one line");
        fuzz::expect(value.find('\r') == std::string::npos, "a value holds no carriage return");
    }
    return 0;
}
