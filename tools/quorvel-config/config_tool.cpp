/*
 * Carries out one quorvel-config command line: run picks the command, and the command works on the
 * machine record it is handed, prints its results to out and returns an exit status. show and
 * check go through read_view, which gets the key from a provider. protect and unprotect read the
 * bytes themselves, classify them, refuse a file already in the wanted form and replace it only
 * after the new content has passed a test. Keys come from machine_key, which silences descriptor 2
 * while the hardware is probed. Failures thrown as base::error are caught inside the commands and
 * become messages.
 */
#include "config_tool.h"

#include "agent_status.h"
#include "base/error.h"
#include "base/files.h"
#include "config/cipher.h"
#include "config/load.h"
#include "config/protected_load.h"
#include "config/xml/xml_reader.h"
#include "config_check.h"
#include "config_view.h"
#include "probes/machine_id.h"
#include "probes/network.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace config_tool {

namespace {

// Removes one line feed at most, so that an error text ending in one can stand in the middle of a
// message; an empty string comes back unchanged.
std::string without_final_line_feed(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The returned function holds a reference to m, so m must outlive it. The key is probed when the
// function is called, not when it is made.
config::machine_key_provider key_provider(const machine& m) {
    return [&m] { return machine_key(m); };
}

// The table for key, or a message on err and no value.
std::optional<config::elijah_table> usable_table(const std::optional<std::string>& key, const std::string& file,
                                                 std::ostream& err) {
    try {
        // An absent key is passed on as well, so having no key and having one that elijah_init
        // rejects both end in the same message.
        return config::elijah_init(key);
    } catch (const base::error&) {
        // file is printed as it comes: the callers pass a name that has already been through
        // terminal_safe.
        err << file << ": this machine has no usable key (see quorvel-config key-source); nothing done\n";
        return std::nullopt;
    }
}

bool read_whole(const std::string& file, std::string& content, std::ostream& err) {
    int e = 0;
    // content is assigned only after a successful read; on failure the caller's string is
    // untouched and e holds the reason.
    if (std::optional<std::string> read = base::read_file(file, &e)) {
        content = std::move(*read);
        return true;
    }
    err << terminal_safe(file) << ": can't read it: " << base::errno_text(e) << "\n";
    return false;
}

// Replaces the file itself (not a symbolic link to it) with data through a
// temporary file that has the original's owner and mode before any byte is
// written. Throws base::error "Can't write to {path}: {reason}".
void replace_keeping_owner(const std::string& path, const std::string& data) {
    std::string target = path;
    // With a null buffer realpath allocates the result, hence the free. If it fails, target stays
    // the given path and the stat below reports the error.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    struct stat st;
    if (::stat(target.c_str(), &st) < 0) throw base::error("Can't write to " + path + ": " + base::errno_text(errno));
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits: 0100640
    // becomes 0640. The result is 0 or an errno value.
    const int err = base::replace_file(
        target, data, {.temporary = {}, .mode = st.st_mode & 07777, .uid = st.st_uid, .gid = st.st_gid});
    if (err) throw base::error("Can't write to " + path + ": " + base::errno_text(err));
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    // The separator goes in front of each name once out holds text: eth1 and eth0 give "eth1,
    // eth0".
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

const char* plural(size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

quiet_stderr::quiet_stderr() {
    // Pushes out what is already buffered while descriptor 2 still leads to its real target;
    // flushed later, it would vanish into /dev/null.
    std::fflush(stderr);
    // Asking for 3 or higher keeps the copy off the standard descriptors, and close-on-exec keeps
    // it out of the programs started meanwhile.
    saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) return;  // without a way back, descriptor 2 stays as it is
    // dup2 does not carry close-on-exec over, so started programs inherit the silenced descriptor
    // 2. If /dev/null can't be opened, nothing is redirected and the destructor merely puts the
    // same target back.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 2);
        ::close(null);
    }
}

quiet_stderr::~quiet_stderr() {
    // A negative value means the constructor redirected nothing, so there is nothing to restore.
    if (saved >= 0) {
        ::dup2(saved, 2);
        ::close(saved);
    }
}

std::optional<std::string> machine_key(const machine& m) {
    // Must be a named local: it lives until the return value has been built, which covers the
    // whole probe.
    quiet_stderr quiet;
    return probes::harddrive_id(m.host, m.dirs, probes::id_variant::agent);
}

int show(const machine& m, const std::string& file, std::ostream& out, std::ostream& err) {
    view v;
    try {
        // The whole tree is read before the first line is printed, so a failed load leaves out
        // empty.
        v = read_view(file, key_provider(m));
    } catch (const base::error& e) {
        // The reason can quote names from the file, so it is escaped like the path.
        err << terminal_safe(file) << ": the agent can't load it: " << terminal_safe(e.what()) << "\n";
        return status_errors;
    }
    out << "file: " << terminal_safe(file) << "\n";
    out << "form: " << form_text(v.kind) << "\n";
    // A leaf with an empty path is the tree's root itself and needs a name to be printed under.
    for (const auto& [path, value] : leaves(v.tree)) out << (path.empty() ? "(root)" : path) << " = " << value << "\n";
    return status_ok;
}

int check(const machine& m, const std::string& file, std::ostream& out) {
    std::vector<finding> findings;
    try {
        findings = check_view(read_view(file, key_provider(m)));
    } catch (const base::error& e) {
        // A failed load becomes an ordinary error finding, so it is printed and counted by the
        // loop below and check needs no err stream.
        findings.push_back({level::error, file, "the agent can't load it: " + terminal_safe(e.what())});
    }
    size_t errors = 0, warnings = 0;
    for (const finding& f : findings) {
        const char* label = f.severity == level::error ? "error" : f.severity == level::warning ? "warning" : "note";
        // Each comparison adds 0 or 1; notes are printed but raise neither count.
        errors += f.severity == level::error;
        warnings += f.severity == level::warning;
        out << label << ": " << terminal_safe(f.where) << ": " << f.message << "\n";
    }
    // Notes alone still end in this line and status 0.
    if (errors + warnings == 0) {
        out << "no problems found\n";
        return status_ok;
    }
    // One error outweighs any number of warnings in the status. With 0 errors and 2 warnings this
    // prints "0 errors, 2 warnings" and returns 1.
    out << errors << plural(errors, " error, ", " errors, ") << warnings << plural(warnings, " warning\n", " warnings\n");
    return errors ? status_errors : status_warnings;
}

int protect(const machine& m, const std::string& file, std::ostream& out, std::ostream& err) {
    const std::string name = terminal_safe(file);
    std::string content;
    if (!read_whole(file, content, err)) return status_errors;
    // Comes before any key work: enciphering a second time would leave a file that one deciphering
    // no longer turns into a configuration.
    if (config::classify(content) == config::file_kind::enciphered) {
        err << name << ": already protected (the agent takes a file without tray_application as enciphered); nothing done\n";
        return status_warnings;
    }
    // Once protected the agent reads the text with the protected option set,
    // its line breaks removed: a file that would not load then stays plain.
    try {
        // The document is thrown away; only whether reading it throws matters. Attributes a='1'
        // and b='2' on two lines become a='1'b='2' here, which the reader rejects.
        config::read_document(config::normalise_deciphered(content), config::protected_options());
    } catch (const base::error& e) {
        err << name << ": would not load once protected: " << terminal_safe(without_final_line_feed(e.what()))
            << "; nothing done\n";
        return status_errors;
    }
    std::optional<std::string> key = machine_key(m);
    // Only tests the key, and the table is dropped: protect_in_place takes the key itself.
    if (!usable_table(key, name, err)) return status_errors;
    std::string cipher;
    try {
        cipher = config::protect_in_place(key, file);
    } catch (const base::error& e) {
        err << name << ": " << terminal_safe(without_final_line_feed(e.what())) << "\n";
        return status_errors;
    }
    // protect_in_place leaves the file plain when a late write step fails.
    if (base::read_file(file) != cipher) {
        err << name << ": could not be replaced; it stays as it was\n";
        return status_errors;
    }
    out << name << ": protected with this machine's key\n";
    return status_ok;
}

int unprotect(const machine& m, const std::string& file, std::ostream& out, std::ostream& err) {
    const std::string name = terminal_safe(file);
    std::string content;
    if (!read_whole(file, content, err)) return status_errors;
    if (config::classify(content) != config::file_kind::enciphered) {
        err << name << ": already plain; nothing done\n";
        return status_warnings;
    }
    // The key is probed only for a file that needs deciphering; a plain one has already been
    // refused.
    auto table = usable_table(machine_key(m), name, err);
    if (!table) return status_errors;
    const std::string plain = config::elijah_decipher(content, *table);
    // A wrong key gives bytes without the plain test's text; writing them
    // would lose the file for good.
    const config::file_kind kind = config::classify(plain);
    // kind describes the deciphered text: classify answers enciphered when it does not find what
    // marks a configuration as plain.
    if (kind == config::file_kind::enciphered) {
        err << name << ": does not decipher to a configuration with this machine's key; nothing done\n";
        return status_errors;
    }
    try {
        // The deciphered bytes are written as they are, line breaks included, because line breaks
        // are removed only for loading.
        replace_keeping_owner(file, plain);
    } catch (const base::error& e) {
        err << name << ": " << terminal_safe(e.what()) << "\n";
        return status_errors;
    }
    out << name << ": deciphered; it is plain now\n";
    // Only a reminder: the file has been deciphered, so the status stays 0.
    if (kind == config::file_kind::protect_first)
        out << name << ": it holds visible=\"0\": the agent enciphers it again at its next load\n";
    return status_ok;
}

int key_source(const machine& m, std::ostream& out) {
    std::optional<std::string> key = machine_key(m);
    probes::network_inventory inventory;
    {
        // Reading the interfaces is a second probe outside machine_key, so it needs its own
        // silencing, which ends with this block before anything is printed.
        quiet_stderr quiet;
        inventory = probes::network_decode(m.host);
    }
    if (!key) {
        out << "key source: none (no network interface with a MAC address, no disk serial number)\n";
        out << "this machine can't read or write protected files\n";
        return status_warnings;
    }
    // Only the first 16 characters of the key count.
    std::string counted_from = "the disk serial number";
    const std::optional<std::string> macs = probes::mac_string(inventory);
    // The source is worked out by comparison: if the addresses strung together equal the key, it
    // came from the network, otherwise from the disk.
    if (macs && *macs == *key) {
        // The interfaces in the order in which the key strings their
        // addresses together (equal addresses are interchangeable).
        std::vector<std::string> names, counted;
        // Marks inventory entries already named, by position. When two interfaces share an
        // address, the second occurrence skips the first entry and names the other one.
        std::vector<bool> used(inventory.size());
        size_t offset = 0;
        for (const std::string& mac : probes::mac_sequence(inventory)) {
            size_t k = 0;
            for (const auto& [counter, entry] : inventory) {
                if (!used[k] && entry.mac == mac) {
                    used[k] = true;
                    names.push_back(entry.description);
                    // offset is where this address starts within the key. With 17-character
                    // addresses the first starts at 0 and the second at 17, so only the first
                    // interface is counted.
                    if (offset < 16) counted.push_back(entry.description);
                    break;
                }
                ++k;
            }
            offset += mac.size();
        }
        out << "key source: network interfaces " << terminal_safe(join_names(names)) << "\n";
        counted_from = terminal_safe(join_names(counted));
    } else {
        out << "key source: disk serial number (hdparm)\n";
    }
    const size_t length = key->size();
    // 11 characters are refused and 12 pass. The source line is already printed by then, so the
    // user sees which hardware gave the short key.
    if (length < 12) {
        out << "key length: " << length
            << " characters, too short (12 needed): this machine can't read or write protected files\n";
        return status_warnings;
    }
    out << "key length: " << length << " characters, long enough\n";
    out << "the first 16 characters count; they come from " << counted_from << "\n";
    return status_ok;
}

std::string help_text(const machine& m) {
    return "usage: quorvel-config COMMAND [FILE]\n"
           "\n"
           "Looks at the agent's configuration file the way the agent reads it.\n"
           "FILE defaults to etc/config.xml under the agent's installation root,\n"
           "found by the agent's own rule; here: " +
           terminal_safe(m.dirs.config_file()) +
           "\n"
           "\n"
           "  show [FILE]       the tree the agent reads: form, then key path = value;\n"
           "                    texts in quotes, passwords hidden\n"
           "  check [FILE]      errors and warnings; exit 0 clean, 1 warnings, 2 errors\n"
           "  protect [FILE]    encipher the file in place with this machine's key\n"
           "  unprotect [FILE]  decipher the file in place\n"
           "  key-source        where this machine's key comes from (never the key)\n"
           "  status [--json]   whether the agent runs and how its last cycle, reports,\n"
           "                    spool, client runs and instant sales went; exit 0\n"
           "                    healthy, 1 degraded, 2 not running\n"
           "  --help            this text\n";
}

int run(const std::vector<std::string>& args, const machine& m, std::ostream& out, std::ostream& err) {
    // Help is recognised only on its own; with a second argument it ends as an unknown command
    // line.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        out << help_text(m);
        return status_ok;
    }
    if (args.empty() || args.size() > 2) {
        err << help_text(m);
        return status_errors;
    }
    const std::string& command = args[0];
    // Worked out for each command, though key-source and status make no use of it.
    const std::string file = args.size() == 2 ? args[1] : m.dirs.config_file();
    if (command == "show") return show(m, file, out, err);
    if (command == "check") return check(m, file, out);
    if (command == "protect") return protect(m, file, out, err);
    if (command == "unprotect") return unprotect(m, file, out, err);
    if (command == "key-source" && args.size() == 1) return key_source(m, out);
    // Once this condition holds, two arguments can only mean --json, so the argument count serves
    // as the flag passed to status.
    if (command == "status" && (args.size() == 1 || args[1] == "--json"))
        return status(m, args.size() == 2, out, {});
    err << "quorvel-config: unknown command line; see quorvel-config --help\n";
    return status_errors;
}

}  // namespace config_tool
