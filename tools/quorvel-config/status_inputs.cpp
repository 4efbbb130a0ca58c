/*
 * Turns an installation's files into plain structs for the status command. A size-limited file
 * read serves the network trace, whose text is then split into lines and matched by prefix. The
 * configuration takes another way: read_view loads it, with a callback for the machine key, and
 * the resulting tree is searched for secrets before its front offices are walked. Failed reads are
 * told through the returned fields, so callers look at regular, exists or read before relying on
 * the rest.
 */
#include "status_inputs.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/cycle.h"
#include "base/error.h"
#include "config/identity.h"
#include "config/tree.h"
#include "config_view.h"
#include "probes/machine_id.h"
#include "probes/network.h"

namespace config_tool {

namespace {

using config::is_set;
using config::lookup;

// The flag is inherited: once a map name passes secret_name, texts at any depth below it are
// collected. A secret name over the list "a", "", "b" adds "a" and "b".
void collect_secrets(const config::node& n, bool below_secret, std::vector<std::string>& out) {
    if (n.is_text()) {
        if (below_secret && !n.as_text().empty()) out.push_back(n.as_text());
    } else if (n.is_map()) {
        for (const auto& [name, value] : n.as_map()) collect_secrets(value, below_secret || secret_name(name), out);
    } else {
        for (const auto& e : n.as_list()) collect_secrets(e, below_secret, out);
    }
}

// The machine key for a protected file, read without writing into the
// installation: the network cards' addresses, else the disk serial number
// with hdparm's output in a private temporary directory.
std::optional<std::string> status_key(const machine& m) {
    if (auto macs = probes::mac_string(probes::network_decode(m.host))) return macs;
    char dir[] = "/tmp/quorvel-config.XXXXXX";
    // mkdtemp writes the final name into dir, which is why dir is a writable array. The directory
    // is made only when the network cards gave no key.
    if (!::mkdtemp(dir)) return std::nullopt;
    const std::string temp = std::string(dir) + "/hdd.txt";
    auto serial = probes::disk_serial(m.host, m.dirs.root + "/bin/hdparm", temp);
    ::unlink(temp.c_str());
    ::rmdir(dir);
    return serial;
}

}  // namespace

file_read read_installation_file(const std::string& path, size_t limit, bool tail) {
    file_read f;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        f.error = errno;
        // A symbolic link (ELOOP) or a refused permission still means that something is there;
        // only a missing name or a non-directory in the path counts as absent.
        f.exists = errno != ENOENT && errno != ENOTDIR;
        return f;
    }
    f.exists = true;
    struct stat st;
    // The open descriptor is checked, not the path, so the answer holds for the file read below
    // even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        f.error = errno ? errno : EINVAL;
        ::close(fd);
        return f;
    }
    f.mtime = st.st_mtime;
    const size_t size = static_cast<size_t>(st.st_size);
    if (size > limit) {
        f.cut = true;
        // With 1500 bytes and a limit of 1000, reading starts at offset 500; without tail it
        // starts at 0 and the loop stops at 1000.
        if (tail) ::lseek(fd, static_cast<off_t>(size - limit), SEEK_SET);
    }
    f.text.reserve(std::min(size, limit));
    char buf[65536];
    // Bounded by the limit and not by the size found above, because a log can grow or shrink while
    // it is read.
    while (f.text.size() < limit) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - f.text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            f.error = errno;
            ::close(fd);
            return f;
        }
        if (n == 0) break;
        f.text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Set only after a complete read: an error midway leaves it false, although text may hold a
    // part.
    f.regular = true;
    return f;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        // "a\n\nb\n" gives "a", "" and "b": blank lines are kept, and the final line feed adds
        // none.
        out.emplace_back(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    return out;
}

// The pointers lead into offices, so they hold only while this configuration lives and that list
// is unchanged.
std::vector<const front_office*> configuration::active() const {
    std::vector<const front_office*> out;
    for (const auto& fo : offices)
        if (fo.active) out.push_back(&fo);
    return out;
}

configuration read_configuration(const machine& m, const std::string& file) {
    configuration c;
    view v;
    try {
        quiet_stderr quiet;
        v = read_view(file, [&m] { return status_key(m); });
    } catch (const base::error& e) {
        c.error = e.what();
        return c;
    }
    // Done before the walk, so that the secrets are known even when a shape fault ends it.
    collect_secrets(v.tree, false, c.secrets);
    try {
        c.dont_use_remote_executions = is_set(lookup(v.tree, "tray_application/dont_use_remote_executions"));
        if (const config::node* rate = lookup(v.tree, "tray_application/refresh_rate_new"); is_set(rate))
            if (auto seconds = agent::refresh_seconds(*rate)) c.refresh = *seconds;
        int i = 0;
        for (const config::node* node : config::front_offices(v.tree)) {
            front_office fo;
            // Counts inactive front offices too, so the index is the position in the
            // configuration.
            fo.index = i++;
            fo.active = is_set(lookup(*node, "active"));
            const config::identity id = config::identity_of(*node);
            fo.store = id.store.set_text();
            fo.type = config::text_of(lookup(*node, "type"));
            fo.missing = id.missing();
            c.offices.push_back(fo);
        }
    } catch (const config::shape_fault& e) {
        c.error = e.what();
        return c;
    }
    c.read = true;
    return c;
}

trace_facts read_trace(const std::string& path) {
    trace_facts t;
    file_read f = read_installation_file(path, small_limit);
    if (!f.regular) return t;
    t.exists = true;
    t.time = f.mtime;
    for (const std::string& line : lines_of(f.text)) {
        if (line == "### HAS NETWORK - 1" || line == "### HAS NETWORK - 0") {
            t.checked = true;
            t.connected = line.back() == '1';
        } else if (line.rfind("### WILL TRY TO WRITE CONFIG FILE", 0) == 0) {
            t.discovery = true;
        } else if (line == "### USING custom_dns FLAG...") {
            t.custom_dns = true;
        } else if (line.rfind("### WILL TRY TO RESOLVE - ", 0) == 0) {
            // 26 is the length of the prefix, as 9 is for the one below; a repeated line replaces
            // the earlier value.
            t.name = line.substr(26);
        } else if (line.rfind("### GOT: ", 0) == 0) {
            t.address = line.substr(9);
        } else if (line.rfind("### NOTHING RESOLVED", 0) == 0) {
            t.nothing_resolved = true;
        }
    }
    return t;
}

}  // namespace config_tool
