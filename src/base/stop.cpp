/*
 * Turns SIGTERM and SIGHUP into a note that waiting code checks. The handler only stores the
 * signal number, and the process ends later, from ordinary code, in stop_now. poll_unless_stopped
 * makes checking the note and starting to wait one unbroken step, and sleep_or_stop loops over it,
 * looking at the note before each slice.
 */
#include "base/stop.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <unistd.h>

#include "base/log.h"

namespace base {

namespace {

volatile sig_atomic_t stop_note = 0;

void note_stop(int sig) { stop_note = sig; }

}  // namespace

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = note_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}

int stop_signal() { return stop_note; }

int poll_unless_stopped(pollfd* fds, nfds_t count, int timeout_ms) {
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &stops, &before);
    // A signal that came before the block shows here; a later one stays pending until ppoll swaps
    // in the mask during, and so interrupts the wait.
    if (stop_note) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        errno = EINTR;
        return -1;
    }
    sigset_t during = before;
    sigdelset(&during, SIGTERM);
    sigdelset(&during, SIGHUP);
    timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    int r = ::ppoll(fds, count, timeout_ms < 0 ? nullptr : &ts, &during);
    // Kept across the mask restore, which may set errno itself; callers tell EINTR from other
    // failures.
    int err = errno;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = err;
    return r;
}

void sleep_or_stop(unsigned seconds) {
    auto now_ms = [] {
        timespec ts;
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
    };
    const long long end = now_ms() + seconds * 1000LL;
    for (;;) {
        stop_if_requested();
        long long left = end - now_ms();
        if (left <= 0) return;
        // In slices of at most an hour: an interval may be longer than an int of milliseconds.
        poll_unless_stopped(nullptr, 0, static_cast<int>(left > 3600000 ? 3600000 : left));
    }
}

void stop_now() {
    write_log(std::string("Stopping on signal ") + (stop_note == SIGHUP ? "SIGHUP" : "SIGTERM") + "...\n");
    ::_exit(0);
}

}  // namespace base
