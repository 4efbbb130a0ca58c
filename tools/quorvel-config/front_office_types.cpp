#include "front_office_types.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace config_tool {

namespace {

// The keys of the integrators' handler table. Keep in step with it until the
// check can ask the table itself.
constexpr std::array<std::string_view, 15> handler_keys = {
    "QV__Client__Integrators__Ostrel__XmlOnlineTransactions",
    "QV__Client__Integrators__ExportAsCSV",
    "QV__Client__Integrators__KvsTimings",
    "QV__Client__Integrators__OnlineMerrow",
    "QV__Client__Integrators__Merrow",
    "QV__Client__Integrators__Umbrix__Online",
    "QV__Client__Integrators__Umbrix__Mini",
    "QV__Client__Integrators__UmbrixPg",
    "QV__Client__Integrators__Umbrix",
    "QV__Client__Integrators__Ostrel",
    "QV__Client__Integrators__Ostrel__Mini",
    "QV__Client__Integrators__Ostrel_20141023",
    "QV__Client__Integrators__Pennick",
    "QV__Client__Integrators__OnlineTabelon",
    "QV__Client__Tabelon",
};

std::string lower_trimmed(const std::string& s) {
    const char* blanks = " \t\n\r\f\v";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(blanks);
    std::string out = s.substr(b, e + 1 - b);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The usual way of writing a key: "__" as "::".
std::string usual_form(std::string_view key) {
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
        if (key[i] == '_' && i + 1 < key.size() && key[i + 1] == '_') {
            out += "::";
            ++i;
        } else {
            out += key[i];
        }
    }
    return out;
}

}  // namespace

std::string fo_class(const std::string& type) {
    std::string out;
    for (size_t i = 0; i < type.size(); ++i) {
        if (type[i] == ':' && i + 1 < type.size() && type[i + 1] == ':') {
            out += "__";
            ++i;
        } else {
            out += type[i];
        }
    }
    return out;
}

bool known_front_office_type(const std::string& type) {
    const std::string key = fo_class(type);
    return std::find(handler_keys.begin(), handler_keys.end(), key) != handler_keys.end();
}

std::optional<std::string> close_front_office_type(const std::string& type) {
    const std::string wanted = fo_class(lower_trimmed(type));
    for (std::string_view key : handler_keys)
        if (lower_trimmed(std::string(key)) == wanted) return usual_form(key);
    return std::nullopt;
}

}  // namespace config_tool
