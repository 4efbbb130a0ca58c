// Starting programs. Each child runs in a process group of its own with the
// agent's environment, working directory and three standard streams (standard
// output captured when asked); no other descriptor of the agent reaches it.
// Every wait has an end: the time limit, then a bounded wait after SIGKILL,
// and a stop signal (base/stop.h) ends the child's group and the agent.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace base {

// Captured output beyond this many bytes is read and dropped, so a child
// that prints without end neither blocks on a full pipe nor fills memory.
constexpr size_t max_capture = 1 << 20;

// After SIGTERM to a group, how long its child has before SIGKILL.
constexpr int term_grace_ms = 2000;

// After SIGKILL, how long the child is waited for. A process in
// uninterruptible sleep (a dying disk) can't end before the kernel lets it:
// it is left to be collected later (reap_leftovers) and the agent goes on.
constexpr int kill_wait_ms = 3000;

struct run_options {
    bool capture_stdout = false;  // else the child shares the agent's standard output
    int time_limit = 0;           // seconds; 0 waits without limit
    int stdout_fd = -1;           // when >= 0 and not capturing: the child's standard output
    int stderr_fd = -1;           // when >= 0: the child's standard error
};

// How far a run got.
enum class run_outcome {
    ran,          // the program was executed
    exec_failed,  // the process was made, the program could not be executed
    fork_failed,  // the process (or a pipe for it) could not be made
};

struct run_result {
    run_outcome outcome = run_outcome::exec_failed;
    int error = 0;              // the errno when the program did not run
    bool timed_out = false;     // the limit passed; the whole group was ended
    bool left_running = false;  // not collected after SIGKILL; left to reap_leftovers
    int wait_status = -1;       // status as waitpid reports it, when the child was collected
    std::string output;         // captured standard output, at most max_capture bytes
    bool output_cut = false;    // the child printed more than max_capture bytes
};

// Runs program (a path, used as is) with argv (argv[0] included). Pending
// stdio output is flushed first. At the time limit the child's group gets
// SIGTERM, and SIGKILL term_grace_ms later; the child is then waited for at
// most kill_wait_ms, after which it is left running (left_running, and the
// line "{program} (pid {pid}) did not end after SIGKILL, left to be reaped
// later...\n" on descriptor 2). When a stop signal comes while the child
// runs, its group gets SIGTERM, SIGKILL term_grace_ms later, and the agent
// stops (stop_now); a stop signal noted by the time the child has ended
// stops the agent too. Collects earlier leftovers first (reap_leftovers).
run_result run_program(const std::string& program, const std::vector<std::string>& argv,
                       const run_options& options = {});

// A system tool or a sales program: run_program with standard output
// captured and the limit limit_seconds; standard error to stderr_fd when it
// is >= 0, else the agent's. Nothing is logged on the normal path. A run
// that reaches its limit counts as failed with no output: output is empty,
// and "{program} did not end within {limit} seconds, it was killed and its
// output ignored...\n" goes to descriptor 2.
run_result run_tool(const std::string& program, const std::vector<std::string>& argv, int limit_seconds,
                    int stderr_fd = -1);

// Collects, without waiting, the children left running after SIGKILL that
// have ended since. Returns how many are still left.
size_t reap_leftovers();

// Waits at most timeout_ms for the child pid to end. True when it was
// collected (status set), or is no child of ours any more (status -1);
// false when it still runs after timeout_ms or a stop signal came first.
bool collect_within(pid_t pid, int timeout_ms, int& status);

// Notes a child that could not be collected, for reap_leftovers.
void leave_to_reap(pid_t pid);

// The wait status a shell would report: exit code * 256, or the signal number
// (+128 with a core dump).
int encode_wait_status(int wait_status);

}  // namespace base
