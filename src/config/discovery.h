// Server discovery and the client settings file bin/client_config.sh: the
// server's name comes from the first front office, its IPv4 address goes into
// the file with fixed ports and the sync password, and the file is read back
// into the process environment, which every child inherits.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/dirs.h"
#include "base/host.h"
#include "base/server_address.h"
#include "config/tree.h"

namespace config {

// Resolves name to an IPv4 address in dotted decimal form, or "" when
// nothing resolves. A name that inet_aton accepts (also "10.1", octal and hex
// parts) is converted without any lookup; any other non-empty name goes to
// the system resolver (hosts file, DNS) and its first IPv4 answer is taken.
std::string resolve(const std::string& name);

// The keys of the tree that discovery reads (write_client_config_file);
// of the first front office it reads the identity (config::identity_of).
inline constexpr std::array<std::string_view, 2> discovery_tree_keys = {"tray_application/custom_dns",
                                                                       "tray_application/rsync_passwd"};

// Discovery: resolves "{company}.{host.service_domain}" of the first front
// office (its quorvel/host instead when tray_application/custom_dns is set;
// a company is needed either way) and, when that gives an address, replaces
// "{root}/bin/client_config.sh" with its five lines through
// "{path}.new" (made anew with O_EXCL and O_NOFOLLOW after whatever an
// earlier run left there is removed, owner-only from before the first byte,
// fsynced, renamed, the directory fsynced).
// Otherwise the file is left as it is. Each step appends its line to the
// network trace. Throws base::error "error - {reason}\n" when "{path}.new"
// can't be created, and config::shape_fault for a tree of another shape;
// both are meant to end the agent. Errors writing or renaming are ignored.
void write_client_config_file(const node& tree, const base::host& host, const base::dirs& dirs);

// The settings of a client settings file's content, as (key, value) pairs in
// line order, repeated keys included: the last character of each line is
// dropped (the line feed, or the last real character of a last line without
// one), empty lines and lines beginning with '#' are skipped, a leading "set "
// is removed, the key is the text before the first '=' (not empty), the value
// the rest without carriage returns. Pure.
std::vector<std::pair<std::string, std::string>> parse_client_settings(std::string_view content);

// Sets a process environment variable for every setting of the file at path
// (parse_client_settings), in line order, replacing earlier values, and
// returns the server address the environment then holds (a variable that
// the file lacks keeps the value it had: from an earlier file, or inherited
// at start). Throws base::error "Can't open {path}: {reason}" (no line feed)
// when the file can't be read; meant to end the agent.
base::server_address read_config_file(const std::string& path);

}  // namespace config
