#include "base/error.h"

#include <cstring>

namespace base {

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r returns the message, which need not live in buf.
    return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace base
