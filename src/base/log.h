// The agent log: the process's standard error (descriptor 2), which start-up
// points at "{installation root}/log_tray.txt" and which every command the
// agent starts inherits. Tests point descriptor 2 at a file of their own.
#pragma once

#include <string_view>
#include <sys/types.h>

#include "base/dirs.h"

namespace base {

// Writes text to the agent log (descriptor 2) at once: nothing is buffered,
// so nothing is written twice when a child starts. A failure to write is
// ignored. Every line of the agent log goes through here.
void write_log(std::string_view text);

// The size past which the agent log is rotated at the start of a cycle.
constexpr off_t log_rotate_size = 10 * 1024 * 1024;

// When the agent log file is larger than log_rotate_size: renames it to
// "log_tray.txt.1" (replacing an older one), points descriptor 2 at a new
// "log_tray.txt" (created 0644, appending, never through a link) and writes
// "Agent log rotated, earlier lines are in log_tray.txt.1...\n" as its first
// line. When the new file can't be created the old one is renamed back and
// "Can't write to {path}: {reason}\n" is written to it; when the rename
// fails, that line names "log_tray.txt.1". Returns true when it rotated.
bool rotate_log_if_large(const dirs& dirs);

}  // namespace base
