// GoogleTest prints a today's total in words in failure messages.
#pragma once

#include <ostream>

#include "integrators/dispatch.h"

namespace integrators {
inline void PrintTo(const total& t, std::ostream* os) { *os << describe(t); }
}  // namespace integrators
