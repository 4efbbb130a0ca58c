// Errors travel as exceptions carrying the exact message text; they are caught
// only at the three containment boundaries (guarded cycle steps, the sales
// dispatch, and the fatal stop).
#pragma once

#include <stdexcept>
#include <string>

namespace base {

struct error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The system's text for an error number.
std::string errno_text(int err);

}  // namespace base
