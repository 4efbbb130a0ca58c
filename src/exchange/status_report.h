// The status report of one front office to the agent's server, the server's
// remote-run answer, and the spool and repost of reports that did not arrive.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/dirs.h"
#include "base/server_address.h"
#include "config/identity.h"
#include "config/tree.h"
#include "exchange/http.h"

namespace exchange {

// The agent's version, sent with every report.
inline constexpr char VERSION[] = "20";
inline constexpr char report_path[] = "/cgi-bin/control_executions.cgi";

// The cycle's client: time limit 10 s, a deadline of deadline_factor (the
// host's request_deadline_factor) times report_deadline_step seconds, proxy
// "http://{proxy_host}[:{proxy_port}]" when proxy_host is set, credentials
// proxy_user / proxy_pass. Each text argument is the key's text, "" when
// absent. Throws the proxy validation errors (proxy.h).
http_client report_client(const std::string& proxy_host, const std::string& proxy_port,
                          const std::string& proxy_user, const std::string& proxy_pass, int deadline_factor);

// The Host override of a front office's requests: its quorvel/host when
// present (an empty text included), else none.
std::optional<std::string> host_override_of(const config::node& front_office);

// Whether the front office of identity id reports in this cycle: its
// identity complete and tray_application/dont_use_remote_executions not set.
// Throws config::shape_fault as lookup does.
bool should_report(const config::node& tree, const config::identity& id);

// "http://{server}:{port}/cgi-bin/control_executions.cgi" (an absent value
// reads as "").
std::string report_url(const base::server_address& server);

// The content of "{root}/bin/.auth_{company}_{store}.key" ({store} with every
// ":" replaced by "_"), byte for byte; "" when it can't be read, is not a
// regular file or holds more than base::whole_content_cap bytes (then with
// its line), and when a "/" in company or store would name a file outside
// that directory.
std::string read_auth_key(const base::dirs& dirs, const std::string& company, const std::string& store);

// Reposts every spool file (spool_entries order) under the front office's
// identity (each key's text when set, else "") and auth key: "Will repost
// file - {name}" to the agent log, then "Repost done, removing file..." and
// the file deleted when delivered, else "Repost failed, will keep file...".
// Throws what spool_entries and post_form throw.
void repost_spooled(const http_client& client, const base::dirs& dirs, const std::string& url,
                    const config::identity& id, const std::string& auth_key);

// The status report exchange for one front office whose should_report holds
// (id its identity_of), with the agent's server at server. The caller
// computes mac_list (the MAC addresses joined by ",") right before the call,
// and gives today's total as text (none: "0"). In order: writes "Trayapp
// version: ..." to the agent log (fd 2), posts the report to
// report_url(server) with the client (whose Host override the caller has
// set), then
//  - accepted and the body begins with "RUN" and the store is not in
//    done_run: writes "Will execute client onDemand..." and calls
//    run_client(frontoffice/remote_exec_consider_manual is set);
//  - status other than 200: writes "Post to server failed..." and spools aux_str;
//  - otherwise writes "Won't execute client on demand." and the reply;
// and last reposts every spool file under this front office's identity,
// deleting those delivered. A spool entry that is not a regular file is sent
// as empty text; one larger than base::whole_content_cap is not sent and
// stays ("{path} is larger than 1048576 bytes, not read..."). A repost
// answered by a made-up reply (no answer from the server) ends the pass with
// "Server unreachable, {n} spool files kept for the next pass...", n counting
// that file and those not yet tried; a real answer other than 200 goes on to
// the next file. Throws, ending the rest of the exchange: a request that
// can't be built (post_form), an error of run_client, and a bin directory
// that can't be listed.
void status_report_exchange(const http_client& client, const base::dirs& dirs, const base::server_address& server,
                            const config::node& front_office, const config::identity& id,
                            const std::optional<std::string>& today_total,
                            const std::string& aux_str, const std::string& mac_list,
                            const std::set<std::string>& done_run, const std::function<void(bool manual)>& run_client);

}  // namespace exchange
