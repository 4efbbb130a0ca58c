#include "base/stop.h"

#include <csignal>
#include <string>
#include <unistd.h>

#include "base/files.h"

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

void stop_now() {
    const std::string line =
        std::string("Stopping on signal ") + (stop_note == SIGHUP ? "SIGHUP" : "SIGTERM") + "...\n";
    write_all(2, line.data(), line.size());
    ::_exit(0);
}

}  // namespace base
