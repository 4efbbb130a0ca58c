// Spool files: status strings of reports that did not reach the server, kept
// in the installation root's bin directory until a repost delivers them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dirs.h"

namespace exchange {

// The temporary name of a spool file being written, in "{root}/bin":
// prefix, six random letters or digits, suffix.
inline constexpr std::string_view spool_temporary_prefix = ".spool_";
inline constexpr std::string_view spool_temporary_suffix = ".tmp";

// Writes aux_str, and nothing else, to a new spool file
// "{root}/bin/.post_{pid}{n}.txt", {n} drawn from 0 to 99999 (drawn again
// while that name is taken, so an older undelivered report is never
// overwritten). The content goes first to a new "{root}/bin/.spool_XXXXXX.tmp"
// (base::replace_file), is fsynced and renamed, and the directory fsynced,
// so a crash never leaves a torn spool file and a power cut never loses the
// new name. Returns the spool file's path, or "" when it could not be written
// (nothing is left behind then).
std::string spool_report(const base::dirs& dirs, const std::string& aux_str);
// The same with the draw of {n} given.
std::string spool_report(const base::dirs& dirs, const std::string& aux_str, const std::function<int()>& draw);

// The names of the spool files: every entry of "{root}/bin" whose name begins
// with ".post_", in the order in which the directory yields them. Throws
// base::error "Can't list {root}/bin: {reason}" when it can't be read.
std::vector<std::string> spool_entries(const base::dirs& dirs);

}  // namespace exchange
