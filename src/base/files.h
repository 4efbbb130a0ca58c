// Whole-file helpers. Every descriptor is opened close-on-exec, so no command
// the agent starts inherits it. Files the agent creates get the mode the caller
// names (never writable by group or others: the agent runs with umask 0), and
// are opened without following a symbolic link at their name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace base {

// One result style: a read gives the content, or nullopt with *err (when err
// is given) set to the errno; an open gives a descriptor, or -1 with *err; a
// write or a replacement gives 0 or an errno. Only replace_file_or_throw throws.

// Reads the whole file; nullopt with *err on failure.
std::optional<std::string> read_file(const std::string& path, int* err = nullptr);

// Reads fd (a descriptor at its start) to its end into out, replacing its
// content; more than limit bytes (no_cap: no limit) fail with EFBIG.
// Returns 0 or an errno.
int read_all(int fd, std::string& out, size_t limit);

// The names in the directory at path, or open at dir_fd, in the order the
// directory yields them, "." and ".." included. nullopt when it can't be
// opened or read to its end, with *err set to the errno.
std::optional<std::vector<std::string>> list_directory(const std::string& path, int* err = nullptr);
std::optional<std::vector<std::string>> list_directory(int dir_fd, int* err = nullptr);

// ---------------------------------------------------------------- files from outside
//
// Files that others may write (sales files, open tables, locals, the
// temperature and hand-over files, dispense logs, auth keys, spool files) are
// opened through open_regular: a FIFO, socket or device there counts as a
// file that can't be opened, so none can hold the agent or feed it without end.

// The most a file from outside that is not a sales file may hold to be read whole.
inline constexpr size_t whole_content_cap = 1048576;
// No cap: sales files, read however large they are.
inline constexpr size_t no_cap = SIZE_MAX;

// Whether a symbolic link at the file's own name is followed.
enum class links { follow, refuse };

// Opens path read-only, close-on-exec, without blocking and without taking a
// terminal, when it is a regular file (checked before opening, so a device is
// never opened, and on the descriptor opened). Returns the descriptor, or -1
// with err: the errno of stat or open (ELOOP for a link with links::refuse),
// EISDIR for a directory, EINVAL for anything else that isn't a regular file.
// With size given, *size is the file's size at opening.
int open_regular(const std::string& path, int* err = nullptr, links = links::follow, uint64_t* size = nullptr);

// Reads the whole of a regular file opened with open_regular. Content past
// cap bytes is not read: "{path} is larger than {cap} bytes, not read...\n"
// goes to the agent log (descriptor 2), and the result is nullopt with *err EFBIG.
std::optional<std::string> read_regular_file(const std::string& path, size_t cap, int* err = nullptr,
                                             links = links::follow);

// ---------------------------------------------------------------- files the agent writes

// Creates a new, empty temporary file named prefix, six random letters or
// digits and suffix (mkostemps-style), in dir_fd (AT_FDCWD for a prefix that
// is a path): O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, read-write, mode 0600.
// Returns the descriptor and sets name to what was created, or -1 with *err.
int create_temporary(int dir_fd, std::string_view prefix, std::string_view suffix, std::string& name,
                     int* err = nullptr);

// The temporary name of a file replaced in place: "{path}.tmp.XXXXXX", where
// replace_file puts six random characters in place of the X's.
inline std::string temporary_for(const std::string& path) { return path + ".tmp.XXXXXX"; }

// Fills a temporary file through its descriptor. Returns 0 or an errno.
using file_writer = std::function<int(int fd)>;

// How replace_file makes the new file.
struct replace_options {
    // The temporary file, in the same directory as path; empty: temporary_for(path).
    // A last component holding "XXXXXX" gets six random characters there and
    // is created anew (create_temporary); any other name is used as it is,
    // after a leftover entry of that name has been removed (the entry itself,
    // never what a link points to; a directory there fails).
    std::string temporary;
    mode_t mode = 0644;
    // When not -1, the owner the file gets before any byte is written.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// The step of replace_file that failed.
enum class replace_step {
    none,
    create,  // the temporary file could not be created
    fill,    // a later step: owner, mode, write, fsync or rename
};

// Replaces path through a temporary file created with O_EXCL and O_NOFOLLOW,
// mode 0600. Before any byte is written it gets exactly options.mode and the
// owner asked for; then fill writes it, it is fsynced and renamed over path,
// and the directory is fsynced, so a power cut leaves the old content or the
// new one. Returns 0 or the errno of the failed step (then *failed, when
// given, names it); after a failure path is untouched and the temporary is
// removed.
int replace_file(const std::string& path, const file_writer& fill, const replace_options& options = {},
                 replace_step* failed = nullptr);
// The same with the whole content given.
int replace_file(const std::string& path, const std::string& data, const replace_options& options = {},
                 replace_step* failed = nullptr);

// replace_file for the places that raise: a failure throws base::error
// "Can't create {temporary}: {reason}" or "Can't write {path}: {reason}".
void replace_file_or_throw(const std::string& path, const std::string& data, const replace_options& options = {});

// Fsyncs the directory that holds path, so that a rename or a new name in it
// survives a power cut. Returns 0 or an errno.
int sync_directory_of(const std::string& path);

// Creates or empties path and writes data (no rename). Returns 0 or an errno.
// Like append_file, it never follows a link at path and writes only to a
// regular file.
int write_file(const std::string& path, const std::string& data, mode_t mode = 0644);

// Opens path for appending (creating it with mode), writes data, and with
// sync fsyncs it before closing, and its directory (for the name of a file
// just created). A symbolic link at path is not followed
// (ELOOP), and anything but a regular file is not written to (EINVAL); a FIFO
// never blocks. Returns 0 or an errno.
int append_file(const std::string& path, const std::string& data, mode_t mode = 0644, bool sync = false);

// ---------------------------------------------------------------- leftovers

// Whether name is prefix, a random part and suffix as create_temporary makes
// them (six letters or digits), or as older agents made them (decimal digits).
bool is_temporary_name(std::string_view name, std::string_view prefix, std::string_view suffix);

// Removes from directory dir_fd every regular file whose name leftover
// accepts; never through a link (a link is not a regular file, and unlinkat
// removes the entry itself). Returns how many were removed.
size_t remove_leftovers(int dir_fd, const std::function<bool(std::string_view name)>& leftover);

// ---------------------------------------------------------------- tests and odds

// Existence and type tests; symbolic links are followed.
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);

// Writes all of data to fd, retrying on EINTR and short writes. Returns 0 or an errno.
int write_all(int fd, const char* data, size_t size);

// Copies what is left of in, from its offset to its end, to out. Returns 0
// or an errno.
int copy_rest(int in, int out);

}  // namespace base
