// Start-up: the start directory, the installation root and detaching.
#pragma once

#include <string>

#include "base/dirs.h"
#include "base/host.h"

namespace agent {

// The working directory as the system reports it (symbolic links resolved).
// Throws base::error when it can't be read.
std::string start_directory();

// The first of host.root_candidates that is a directory (a link to one
// counts), else "{start}/.." as plain text.
std::string installation_root(const base::host& host, const std::string& start);

// Detaches: empties the agent log, points standard input and output at
// /dev/null and standard error at the agent log, forks (the starting process
// exits 0 at once), starts a new session and clears the file-creation mask.
// Returns only in the detached process. A failure writes its message as one
// line to the standard error in force and exits with status 1.
void daemonize(const base::dirs& dirs);

}  // namespace agent
