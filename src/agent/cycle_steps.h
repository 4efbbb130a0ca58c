// What the polling cycle calls in the other subsystems, gathered in one place.
// Several of these are still stand-ins that do the least that lets a cycle run
// (connected, nothing resolved, no status string, total 0, no report); each is
// replaced by the subsystem that owns it, keeping the arguments given here.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "base/dirs.h"
#include "base/host.h"
#include "config/tree.h"
#include "exchange/http.h"
#include "integrators/dispatch.h"
#include "integrators/instant_sales_cache.h"
#include "probes/status_string.h"

namespace agent::steps {

// tray_application/proxy_host, proxy_port, proxy_user and proxy_pass, each
// absent unless set; read by the cycle before the connectivity check.
struct proxy_settings {
    std::optional<std::string> host, port, user, pass;
};

// The cycle's HTTP client for the status report, one per cycle, shared by the
// front offices of the cycle.
using report_client = exchange::http_client;

// The sales integrators' memory that lives as long as the process: the
// instant-sales controls shared by every front office.
using integrator_memory = integrators::controls;

// Today's total: no value, a number, or a text.
using today_total_value = integrators::total;

// Reads "{root}/etc/config.xml" into the configuration tree. Throws base::error
// with the load's text (ending in "\n"). The key of a protected file is the
// agent variant of the machine identifier, asked for at every load.
config::node load_configuration(const base::host& host, const base::dirs& dirs);

// 1 when the Internet can be reached, else 0.
int net_detect(const base::host& host);

// Resolves the server's name and rewrites "{root}/bin/client_config.sh",
// appending its lines to the network trace. Throws base::error (the agent
// stops) when the settings file can't be written or the tree has a shape
// fault.
void write_client_config_file(const base::host& host, const base::dirs& dirs, const config::node& tree);

// Sets the variables of "{root}/bin/client_config.sh" in the environment.
// Throws base::error "Can't open {path}: {reason}" (the agent stops).
void read_config_file(const base::dirs& dirs);

// The cycle's HTTP client: time limit, the deadline of host's factor, proxy
// and its credentials. Throws base::error when the proxy address fails
// validation.
report_client make_report_client(const base::host& host, const proxy_settings& proxy);

// Sets the client's Host header to fo's quorvel/host (absent when not there).
void set_host_header(report_client& client, const config::node& fo);

// The status string keys of front office fo, each with its text when set.
// Throws config::shape_fault when fo's quorvel entry is not a map.
probes::status_settings status_settings_of(const config::node& fo);

// The status string of front office fo (probes::Common); throws only what
// status_settings_of throws. The disk tool download does nothing until the
// server exchange provides download_file.
std::string Common(const base::host& host, const base::dirs& dirs, const config::node& fo);

// Today's total of front office fo by its type; never fails (a failure writes
// the error note and gives 0). A Tabelon or Pennick front office with
// use_instant_sales set first makes its instant-sales upload with memory, the
// start directory and host.
today_total_value today_total(const base::host& host, const base::dirs& dirs, integrator_memory& memory,
                              const config::node& fo);

// Sends fo's status report with client, acts on the answer (run_client is
// called, with whether the run counts as manual, when the server asks for a
// run and fo's store is not in done_run), spools the status string when it
// was not delivered, then sends every spooled report again. Throws
// base::error when the request can't be built, the client run fails or
// "{root}/bin" can't be listed.
void status_report(const base::host& host, const base::dirs& dirs, const report_client& client,
                   const config::node& fo, const today_total_value& total, const std::string& aux_str,
                   const std::set<std::string>& done_run, const std::function<void(bool manual)>& run_client);

}  // namespace agent::steps
