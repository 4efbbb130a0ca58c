// Starting programs. Each child runs in a process group of its own with the
// agent's environment, working directory and three standard streams (standard
// output captured when asked); no other descriptor of the agent reaches it.
#pragma once

#include <string>
#include <vector>

namespace base {

struct run_options {
    bool capture_stdout = false;  // else the child shares the agent's standard output
    int time_limit = 0;           // seconds; 0 waits without limit
    int stdout_fd = -1;           // when >= 0 and not capturing: the child's standard output
    int stderr_fd = -1;           // when >= 0: the child's standard error
};

struct run_result {
    bool started = false;     // the program was executed
    int start_error = 0;      // errno when not started (fork or exec failure)
    bool fork_failed = false; // the failure was creating the process, not executing it
    bool timed_out = false;   // the limit passed; the whole group was ended
    int wait_status = -1;     // status as waitpid reports it, when the child was collected
    std::string output;       // captured standard output
};

// Runs program (a path, used as is) with argv (argv[0] included). Pending
// stdio output is flushed first. At the time limit the child's group gets
// SIGTERM, and SIGKILL two seconds later if any of it is left.
run_result run_program(const std::string& program, const std::vector<std::string>& argv,
                       const run_options& options = {});

// The wait status a shell would report: exit code * 256, or the signal number
// (+128 with a core dump).
int encode_wait_status(int wait_status);

}  // namespace base
