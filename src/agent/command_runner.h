// The command runner: one command line under a time limit, its start and
// outcome recorded in the agent log; and the client run, which prepares the
// agent log and the environment and runs the client job through it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/dirs.h"
#include "base/host.h"

namespace agent {

// Whether a command line is run by "/bin/sh -c" rather than started directly:
// it holds one of $ & * ( ) { } [ ] ' " ; \ | ? < > ~ ` or a line feed (a
// single line feed at its very end does not count), or it begins, after
// leading white space, with "." or "exec" followed by white space, or with a
// name of letters, digits and underscores followed by "=".
bool needs_shell(std::string_view line);

// The words of a line started directly: a single final line feed dropped,
// split at white space (space, tab, line feed, carriage return, form feed,
// vertical tab).
std::vector<std::string> split_words(std::string_view line);

// Runs command with the agent's environment, standard streams, working
// directory and file-creation mask, in a process group of its own, and
// writes to the agent log:
//   "Will call {command}\n", then either
//   "Successful (res: {result}) (took {seconds} seconds)\n" with the wait
//   status in its shell encoding (exit status * 256, or the signal number
//   +128 with a core dump, or -1 when it could not be started; a directly
//   started program that can't be executed is preceded by
//   "Can't exec \"{program}\": {reason}\n"), or, when limit_seconds passed,
//   "The process hung... was killed... ({seconds} secs waiting)\n" after the
//   whole group got SIGTERM (and SIGKILL two seconds later if any of it was
//   left). Seconds are the difference of two readings of host.now. A program
//   that exists but has no executable format is handed to the shell. When the
//   system is short of processes for a moment, starting is tried again every
//   5 seconds (host.sleep_seconds). SIGINT and SIGQUIT are ignored while the
//   command runs and restored afterwards. Never fails.
void call_command_with_timeout(const base::host& host, const std::string& command, int limit_seconds);

// The value of QUOR_PROCESS_LIST for a run list: the indexes joined by ",".
std::string process_list(const std::vector<int>& run_list);

// One run of the client job "{root}/bin/run_client.sh", limit 1200 seconds.
// When the agent log file is larger than 50000 bytes, descriptor 2 is first
// reopened on it (appending) and the file emptied; when that fails, base::error "Can't write to
// {root}/log_tray.txt: {reason}" is thrown, nothing else happens, and
// descriptor 2 is left on /dev/null (the agent has no log until a later
// client run reopens it). Then sets QUOR_PROCESS_LIST, writes
// "### start execute_client()\n", sets CLIENT_RUN_MANUAL ("1" or "0"), runs
// the job and writes "### end execute_client()\n". Both variables stay set.
void execute_client(const base::host& host, const base::dirs& dirs, bool manual = false,
                    const std::vector<int>& run_list = {});

}  // namespace agent
