// The snapshot of a Tabelon upload: copies of the point of sale's document
// and cashier files in the snapshot folder (host.isales_dir, "/tmp/isales"),
// for people who look at the machine. The agent never reads the copies.
#pragma once

#include <string>

#include "base/host.h"

namespace integrators {

// Copies into host.isales_dir every regular file of data whose name begins
// with "fdoc" and ends with "000", then every one whose name begins with
// "cashier" and ends with "000", replacing copies of the same name.
//
// The folder lives in a place anyone may write and the agent runs as root,
// so: it is created (with missing parents) owner-only, mode 0700; when it
// exists but is a symbolic link, not a directory, or not owned by the
// agent's user, the snapshot is skipped with the agent log line
// "Instant sales snapshot skipped: {folder} is not a private directory\n";
// each copy is written to a new temporary name ".{name}.tmp.XXXXXX" (six
// random characters) opened with O_NOFOLLOW and O_EXCL inside the folder and
// renamed into place, so no link planted there makes the agent write
// elsewhere. Temporary files of that form left by an earlier snapshot that
// was cut short are removed first (regular files only).
//
// Best effort: any failure only leaves copies out. Never throws.
void snapshot_isales(const base::host& host, const std::string& data);

}  // namespace integrators
