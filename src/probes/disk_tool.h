// Fetching the disk tool (hdparm) from the agent's server when the machine has
// none, so that the status string can report the disk serial number. What is
// fetched is code the agent will run as root: it is made executable only when
// its SHA-256 digest matches the one delivered with the installation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/dirs.h"
#include "base/host.h"
#include "probes/status_string.h"

namespace probes {

// The expected digest in the text of "{root}/etc/hdparm.sha256": 64
// hexadecimal digits at the start of the first line, then the end of the line
// (or text) or blanks and anything (sha256sum's "{digest}  {name}" form).
// Returned in lower case; no value for any other text. Pure.
std::optional<std::string> expected_digest(std::string_view content);

// The temporary name of the download in the start directory: this prefix
// and six random letters or digits.
inline constexpr std::string_view download_temporary_prefix = ".hdparm.download.";

// When none of host.hdparm_paths and "{start}/hdparm" exists: downloads
// "/downloads/Quorvel_Client/hdparm/hdparm" from server's address and port
// (each absent when the environment had none) through the front office's proxy
// into a new temporary file "{start}/.hdparm.download.XXXXXX" (created with
// O_EXCL, owner-only), then checks it against expected_digest of
// "{root}/etc/hdparm.sha256". A match makes it rwxr-xr-x and renames it to
// "{start}/hdparm", and fsyncs the start directory; a mismatch, or no
// expected digest, deletes it, so the next call fetches again. An error
// raised by download is written as one line to the agent log ("Can't fetch
// the disk tool: {text}") and the temporary file removed; so is a temporary
// file that can't be created ("Can't fetch the disk tool: can't create a
// file in {start}: {reason}"). Never throws.
void fetch_disk_tool(const base::host& host, const base::dirs& dirs, const status_settings& settings,
                     const base::server_address& server, const download_function& download);

}  // namespace probes
