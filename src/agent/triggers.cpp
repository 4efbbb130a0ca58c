/*
 * Decides when a client run is due: at a time of day, when a flag file exists, or when a
 * directory's listing digest changes. check_times only answers yes or no and marks the entry as
 * done, while run_now_check and watched_directory_check call execute_client themselves. What is
 * remembered between calls belongs to the caller, who passes in the record of times and the
 * digests by index to be altered here.
 */
#include "agent/triggers.h"

#include "agent/command_runner.h"
#include "base/codec.h"
#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace agent {

namespace {

const char* const start_marker = "20010710-12:00";

// Reads the digits of s from pos; the value saturates far above any valid
// hour or minute, so leading zeros of any length still count.
long digits_value(const std::string& s, size_t& pos) {
    long v = 0;
    while (pos < s.size() && base::is_digit(s[pos])) {
        // Digits after v reaches 1000000 are consumed but not added, so v never exceeds 9999999
        // and a twenty-digit hour fails the range check instead of overflowing.
        if (v < 1000000) v = v * 10 + (s[pos] - '0');
        ++pos;
    }
    return v;
}

// h and m of an entry "digits:digits" (one final line feed tolerated).
bool parse_entry(const std::string& entry, long& h, long& m) {
    std::string e = entry;
    if (!e.empty() && e.back() == '\n') e.pop_back();
    size_t pos = 0;
    h = digits_value(e, pos);
    if (pos == 0 || pos >= e.size() || e[pos] != ':') return false;
    size_t after_colon = ++pos;
    m = digits_value(e, pos);
    // "7:" leaves pos at after_colon and "7:30:00" stops at the second colon, so both are refused.
    return pos > after_colon && pos == e.size();
}

}  // namespace

bool check_times(const base::host& host, sync_record& dates_control, const std::vector<std::string>& entries) {
    if (dates_control.empty()) {
        // The marker makes the record non-empty, so the next call goes on to the entries.
        dates_control.insert(start_marker);
        return false;
    }
    std::time_t now = host.now();
    std::tm local{};
    ::localtime_r(&now, &local);
    char date[32];
    std::snprintf(date, sizeof date, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    const long now_seconds = local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;

    for (const std::string& entry : entries) {
        long h = 0, m = 0;
        if (!parse_entry(entry, h, m)) continue;
        // A due entry earlier in the list returns first and so postpones this throw.
        if (h >= 24 || m >= 60) throw base::error("Invalid sync time: " + entry);
        // For 07:30 the sum is 27000: at 07:30:00 the difference is 0 and the entry waits, at
        // 07:30:01 it is -1.
        if (h * 3600 + m * 60 - now_seconds >= 0) continue;
        // The key keeps the entry's own spelling, so "07:30" and "7:30" are done separately, and
        // the date makes each due again the next day.
        std::string done = std::string(date) + "-" + entry;
        if (dates_control.count(done)) continue;
        dates_control.insert(done);
        return true;
    }
    return false;
}

std::vector<std::string> sync_time_entries(const config::node* sync_time) {
    std::vector<std::string> out;
    if (!sync_time) return out;
    if (sync_time->is_text()) {
        out.push_back(sync_time->as_text());
    } else if (sync_time->is_list()) {
        for (const config::node& e : sync_time->as_list())
            if (e.is_text()) out.push_back(e.as_text());
    }
    return out;
}

bool run_now_check(const base::host& host, const base::dirs& dirs, const std::vector<int>& to_run) {
    const std::string flag = dirs.bin("run_now.txt");
    struct stat st;
    if (::lstat(flag.c_str(), &st) != 0) return false;
    // The flag outlives the run: if execute_client throws, it is still there for the next call.
    execute_client(host, dirs, true, to_run);
    ::unlink(flag.c_str());
    return true;
}

void watched_directory_check(const base::host& host, const base::dirs& dirs, watch_digests& watch_md5, int index,
                             const config::node& fo, const std::vector<int>& to_run) {
    const config::node* setting = config::lookup(fo, "watch_files_in_directory");
    if (!config::is_set(setting)) {
        base::write_log("Client not configured to use 'watch_files_in_directory'...\n");
        return;
    }
    const std::string dir = config::text_of(setting);
    if (!base::is_directory(dir)) {
        base::write_log("'watch_files_in_directory': directory " + dir + " don't exists...\n");
        return;
    }
    std::optional<std::string> digest = md5_from_dir(dir);
    auto seen = watch_md5.find(index);
    if (seen == watch_md5.end()) {
        // An empty digest is stored too, so the first file to appear later counts as a change.
        watch_md5.emplace(index, digest);
        return;
    }
    // An emptied directory has no digest and leaves the stored one alone, so the same listing
    // coming back starts no run.
    if (digest && digest != seen->second) {
        // Stored before the run, so an exception from execute_client doesn't make the same listing
        // fire again.
        seen->second = digest;
        base::write_log("Will execute client because 'watch_files_in_directory' validations...\n");
        execute_client(host, dirs, false, to_run);
    }
}

std::optional<std::string> md5_from_dir(const std::string& dir) {
    int err = 0;
    const auto listed = base::list_directory(dir, &err);
    if (!listed) throw base::error("Can't open directory " + dir + ": " + base::errno_text(err));
    std::vector<std::string> names;
    for (const std::string& name : *listed)
        if (name != "." && name != "..") names.push_back(name);
    if (names.empty()) return std::nullopt;
    base::write_log("md5_from_dir: " + std::to_string(names.size()) + " read...\n");
    std::string listing;
    for (const std::string& name : names) {
        struct stat st;
        if (::stat((dir + "/" + name).c_str(), &st) != 0) continue;
        listing += name;
        listing += std::to_string(static_cast<long long>(st.st_atime));
    }
    return base::md5_hex(listing);
}

}  // namespace agent
