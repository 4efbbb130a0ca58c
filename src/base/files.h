// Whole-file helpers. Every descriptor is opened close-on-exec, so no command
// the agent starts inherits it. Files the agent creates get the mode the caller
// names (never writable by group or others: the agent runs with umask 0).
#pragma once

#include <string>
#include <sys/types.h>

namespace base {

// Reads the whole file. Returns false and sets err (an errno value) on failure.
bool read_file(const std::string& path, std::string& out, int& err);

// Writes data to "{path}.tmp.{pid}" with mode, fsyncs it and renames it over
// path, so a power cut leaves the old content or the new one. On failure the
// temporary file is removed, path is untouched, and base::error is thrown with
// "{what failed} {path}: {reason}".
void atomic_replace(const std::string& path, const std::string& data, mode_t mode = 0644);

// The outcome of replace_through: 0 or an errno for the failed step.
struct replace_status {
    int open_error = 0;  // the temporary file could not be created or opened
    int error = 0;       // a later step failed (owner, mode, write, fsync, rename)
    bool ok() const { return open_error == 0 && error == 0; }
};

// Replaces path with data through the temporary file tmp, which must lie in
// the same directory: tmp is created or, when left over, emptied; before any
// byte is written it gets exactly mode and, when uid/gid are not -1, that
// owner; then the data is written, fsynced and tmp renamed over path, so a
// power cut leaves the old content or the new one. After a failure path is
// untouched and tmp is removed (when it could be opened).
replace_status replace_through(const std::string& tmp, const std::string& path, const std::string& data, mode_t mode,
                               uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));

// As atomic_replace, through the temporary file tmp (same directory as path),
// for files whose temporary name must not look like the final one.
void atomic_replace_via(const std::string& tmp, const std::string& path, const std::string& data,
                        mode_t mode = 0644);

// Creates or empties path and writes data (no rename). Returns 0 or an errno.
int write_file(const std::string& path, const std::string& data, mode_t mode = 0644);

// Opens path for appending (creating it with mode), writes data, closes it.
// Returns 0 or an errno.
int append_file(const std::string& path, const std::string& data, mode_t mode = 0644);

// Existence and type tests; symbolic links are followed.
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);

// Writes all of data to fd, retrying on EINTR and short writes. Returns 0 or an errno.
int write_all(int fd, const char* data, size_t size);

}  // namespace base
