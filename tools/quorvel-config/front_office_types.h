// The front-office types that the sales integrators accept, as the
// integrators' handler table has them.
#pragma once

#include <optional>
#include <string>

namespace config_tool {

// The type as the dispatch keys it: every "::" written "__", taken from left
// to right without overlap; nothing else changes.
std::string fo_class(const std::string& type);

// Whether the dispatch has a handler for type (compared exactly, like the
// dispatch: letter case and blanks count).
bool known_front_office_type(const std::string& type);

// A known type that type differs from only in letter case or in blanks around
// it, in its usual "::" form; no value when there is none.
std::optional<std::string> close_front_office_type(const std::string& type);

}  // namespace config_tool
