// The local run triggers: sync times of day, the run-now flag file and a
// watched directory. Each trigger that fires makes one client run.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/host.h"
#include "config/tree.h"

namespace agent {

// Sync times acted upon: "20010710-12:00" as the start marker, then
// "{yyyymmdd}-{entry}" per entry run. Lives as long as the process.
using sync_record = std::set<std::string>;

// Digest of each front office's watched directory by front-office index;
// std::nullopt stands for "no digest" (the directory was empty).
using watch_digests = std::map<int, std::optional<std::string>>;

// Whether a sync time has come. An empty record only gets the start marker
// (no run). Otherwise the entries are taken in order; an entry that is not
// digits ":" digits (one final line feed tolerated) is skipped; h >= 24 or
// m >= 60 throws base::error "Invalid sync time: {entry}". The first entry
// whose h:m:00 today (host.now, local time) is strictly before now and whose
// "{date}-{entry}" is not in the record is added to it, and true is returned.
bool check_times(const base::host& host, sync_record& dates_control, const std::vector<std::string>& entries);

// The texts of tray_application/sync_time: a list's text entries, or the one
// text; a map (or absent) has none.
std::vector<std::string> sync_time_entries(const config::node* sync_time);

// Run-now flag "{root}/bin/run_now.txt" (any kind of directory entry): when it
// exists, runs the client job as a manual run with to_run, then deletes the
// flag (a failure to delete is ignored) and returns true: the front office's
// pass ends. Otherwise returns false.
bool run_now_check(const base::host& host, const base::dirs& dirs, const std::vector<int>& to_run);

// The watched directory of the front office fo with index. Writes
// "Client not configured to use 'watch_files_in_directory'...\n" when the key
// is not set, "'watch_files_in_directory': directory {dir} don't exists...\n"
// when it names no directory; the first look stores the digest; a later
// digest that differs from the stored one is stored, logged with "Will execute
// client because 'watch_files_in_directory' validations...\n" and starts an
// ordinary client run with to_run. Throws what md5_from_dir throws.
void watched_directory_check(const base::host& host, const base::dirs& dirs, watch_digests& watch_md5, int index,
                             const config::node& fo, const std::vector<int>& to_run);

// MD5 (32 lower-case hex digits) of the entries' names, each followed by the
// decimal access time of what it leads to (links followed; an entry whose
// status can't be read adds nothing), in the directory's own order. An empty
// directory gives no digest and writes nothing; otherwise
// "md5_from_dir: {count} read...\n" is written. Throws base::error
// "Can't open directory {dir}: {reason}" when it can't be listed.
std::optional<std::string> md5_from_dir(const std::string& dir);

}  // namespace agent
