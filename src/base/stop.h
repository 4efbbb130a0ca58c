// Stopping on request. SIGTERM and SIGHUP (a service stop, a kill by hand)
// only note the signal; every wait of the agent (a child process, a sleep, a
// request, a connection attempt) looks at the note, ends what it waits for
// and stops the agent. Files are never left half written: a replacement is
// renamed into place only when complete, so stopping between two steps
// leaves the old content or the new.
#pragma once

#include <poll.h>

namespace base {

// Installs the handlers for SIGTERM and SIGHUP (SA_RESTART: calls that are
// not waits carry on; poll, sleeps and connection attempts still return early).
void install_stop_handlers();

// The signal that asked the agent to stop, or 0.
int stop_signal();

// Writes "Stopping on signal {SIGTERM|SIGHUP}...\n" to the agent log
// (descriptor 2) and ends the process with status 0 at once. The caller has
// already ended any child it was waiting for.
[[noreturn]] void stop_now();

// stop_now() when a stop signal has come, else nothing.
inline void stop_if_requested() {
    if (stop_signal()) stop_now();
}

// poll(), ended by a stop signal: returns -1 with errno EINTR at once when a
// stop signal has come, before the call or while it waits (the signals are
// let through only inside the wait, so none can slip in between the check
// and the wait). timeout_ms < 0 waits without end.
int poll_unless_stopped(pollfd* fds, nfds_t count, int timeout_ms);

// Sleeps the given seconds; a stop signal ends the sleep and the agent
// (stop_now).
void sleep_or_stop(unsigned seconds);

}  // namespace base
