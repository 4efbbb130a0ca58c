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

// The lock that keeps a second agent from running: flock on
// "{root}/bin/quorvel-agent.lock" (created 0600, opened without following a
// link, close-on-exec, so no command inherits it and it goes with the
// process).
struct agent_lock {
    int fd = -1;             // holds the lock for the life of the process; -1 when not held
    bool held_elsewhere = false;
    std::string holder;      // when held elsewhere: the pid in the file, or "unknown"
    int error = 0;           // errno when the file could not be opened or locked
};

// "{root}/bin/quorvel-agent.lock".
std::string lock_path(const base::dirs& dirs);

// Takes the lock without waiting. When it is free, the file's content
// becomes this process's pid in decimal followed by "\n". When another
// process holds it: held_elsewhere, and holder is the pid read from the file
// ("unknown" when there is none). When the file can't be opened (or is not a
// regular file) or locked for another reason: error.
agent_lock take_agent_lock(const base::dirs& dirs);

// Detaches: creates the agent log, points standard input and output at
// /dev/null and standard error at the agent log (appending), forks (the
// starting process exits 0 at once), starts a new session, clears the
// file-creation mask and takes the agent lock. A second agent (the lock is
// held) appends "Another agent is running (pid {pid}), exiting...\n" to the
// log and exits with status 1, having changed nothing else. Otherwise the
// log is emptied; when the lock could not be had for another reason,
// "Can't lock {path}: {reason}, going on without it...\n" is its first line.
// Returns only in the detached process. A failure writes its message as one
// line to the standard error in force and exits with status 1.
void daemonize(const base::dirs& dirs);

}  // namespace agent
