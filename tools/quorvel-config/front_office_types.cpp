/*
 * Looks up a front-office type in the integrators' handler table, either exactly or without regard
 * to letter case and surrounding blanks, after fo_class has brought both spellings to one form.
 */
#include "front_office_types.h"

#include "base/text.h"
#include "integrators/dispatch.h"

#include <string_view>

namespace config_tool {

namespace {

std::string lower_trimmed(const std::string& s) {
    std::string out(base::trim(s, base::is_c_space));
    for (char& c : out) c = base::to_lower(c);
    return out;
}

// The usual way of writing a key: "__" as "::".
std::string usual_form(std::string_view key) {
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
        if (key[i] == '_' && i + 1 < key.size() && key[i + 1] == '_') {
            out += "::";
            // Steps over the second underscore so that pairs do not overlap: "a___b" gives
            // "a::_b".
            ++i;
        } else {
            out += key[i];
        }
    }
    return out;
}

}  // namespace

std::string fo_class(const std::string& type) { return integrators::fo_class_of_type(type); }

bool known_front_office_type(const std::string& type) {
    return integrators::find_handler(fo_class(type)) != nullptr;
}

std::optional<std::string> close_front_office_type(const std::string& type) {
    const std::string wanted = fo_class(lower_trimmed(type));
    // The table keys are only trimmed and lowered, not passed through fo_class, so the match
    // relies on their being in "__" form; the first match in table order wins.
    for (const auto& entry : integrators::handler_table())
        if (lower_trimmed(std::string(entry.key)) == wanted) return usual_form(entry.key);
    return std::nullopt;
}

}  // namespace config_tool
