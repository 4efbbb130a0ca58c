// The agent log: the process's standard error (descriptor 2), which start-up
// points at "{installation root}/log_tray.txt" and which every command the
// agent starts inherits. Tests point descriptor 2 at a file of their own.
#pragma once

#include <string_view>

namespace agent {

// Writes text to descriptor 2 at once (nothing is buffered, so nothing is
// written twice when a child starts). A failure to write is ignored.
void write_log(std::string_view text);

}  // namespace agent
