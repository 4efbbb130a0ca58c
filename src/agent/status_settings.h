// What the status string (probes::Common) takes from a front office and from
// the server exchange: the front office's status keys, and the disk tool's
// download through exchange::download_file.
#pragma once

#include "base/host.h"
#include "config/tree.h"
#include "probes/status_string.h"

namespace agent {

// The status string keys of front office fo, each with its text when set.
// Throws config::shape_fault when fo's quorvel entry is not a map.
probes::status_settings status_settings_of(const config::node& fo);

// The disk tool's download: exchange::download_file with the request's
// arguments and host's request_deadline_factor.
probes::download_function disk_tool_download(const base::host& host);

}  // namespace agent
