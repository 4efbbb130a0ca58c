// quorvel-config, the installer's tool for etc/config.xml: the commands, each
// a function that tests call with their own host record and streams.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/host.h"

namespace config_tool {

// Exit statuses.
constexpr int status_ok = 0;
constexpr int status_warnings = 1;  // check: warnings only; protect/unprotect: refused; key-source: no usable key
constexpr int status_errors = 2;    // check: errors; anything else that failed, and bad usage

// The machine the tool runs on: its host record and the agent's two
// directories (the root names the default file and the fallback disk tool).
struct machine {
    const base::host& host;
    base::dirs dirs;
};

// Points descriptor 2 at /dev/null for its lifetime: the agent's own code
// writes its log lines there, and the tools it starts their error output,
// which are not for the terminal.
struct quiet_stderr {
    int saved = -1;
    quiet_stderr();
    ~quiet_stderr();
    quiet_stderr(const quiet_stderr&) = delete;
    quiet_stderr& operator=(const quiet_stderr&) = delete;
};

// The agent variant of the machine identifier, with the agent's own code;
// what that code writes to descriptor 2 (its log, and the tools it runs) is
// discarded instead of reaching the terminal.
std::optional<std::string> machine_key(const machine& m);

// Runs the command line args (without the program name): "show [FILE]",
// "check [FILE]", "protect [FILE]", "unprotect [FILE]", "key-source",
// "--help". FILE defaults to m.dirs.config_file(). Results go to out,
// refusals and failures to err. Returns the exit status.
int run(const std::vector<std::string>& args, const machine& m, std::ostream& out, std::ostream& err);

// The tree as the agent reads it: the file, its form and option set, then one
// line "{key path} = {value}" per leaf. 0, or 2 when it can't be loaded.
int show(const machine& m, const std::string& file, std::ostream& out, std::ostream& err);

// Every finding as "{error|warning|note}: {where}: {message}", then a count.
// 0 clean (notes only), 1 warnings, 2 errors (the load fails, or a tree the
// agent stops on).
int check(const machine& m, const std::string& file, std::ostream& out);

// Enciphers file in place with this machine's key (atomically, keeping its
// owner and mode). Refuses (1) a file the agent already takes as protected;
// fails (2) without a usable key, when the file would not load once
// protected, or when it can't be read or replaced.
int protect(const machine& m, const std::string& file, std::ostream& out, std::ostream& err);

// Deciphers file in place (atomically, keeping its owner and mode). Refuses
// (1) a plain file; fails (2) without a usable key, when the text does not
// decipher to a configuration with this machine's key, or when the file
// can't be read or replaced.
int unprotect(const machine& m, const std::string& file, std::ostream& out, std::ostream& err);

// Where the machine's key comes from (network interfaces or disk), its
// length and whether it is long enough, never the key. 0 when usable, 1 when
// absent or too short.
int key_source(const machine& m, std::ostream& out);

// The usage text, naming the default file on this machine.
std::string help_text(const machine& m);

}  // namespace config_tool
