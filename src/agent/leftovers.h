// Temporary files that an earlier run of the agent left behind when it was
// cut short while writing (a power cut, a kill).
#pragma once

#include <cstddef>

#include "base/dirs.h"

namespace agent {

// Removes the agent's own leftover temporary files: only the names it makes
// itself, only regular files, never through a link (base::remove_leftovers).
// XXXXXX stands for six random letters or digits, or for the decimal digits
// of the names older agents made:
//   {root}/bin             ".spool_XXXXXX.tmp" (spool files), "client_config.sh.new"
//   the configuration's    "{name}.tmp.XXXXXX", {name} the configuration
//   folder                 file's (that of its target when it is a link)
//   {root}                 "log_error.txt.tmp.XXXXXX" (the error note)
//   {start}                ".hdparm.download.XXXXXX", ".hdparm.download" (the disk tool)
// A folder that can't be opened is passed over. Returns how many files were
// removed. Called once, before the first cycle.
size_t remove_leftover_temporaries(const base::dirs& dirs);

}  // namespace agent
