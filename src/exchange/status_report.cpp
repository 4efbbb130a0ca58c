#include "exchange/status_report.h"

#include "base/files.h"
#include "base/log.h"
#include "exchange/proxy.h"
#include "exchange/spool.h"

#include <cerrno>
#include <unistd.h>

namespace exchange {

namespace {

form_fields identity_fields(const config::identity& id) {
    return {{"company", id.company.set_text()}, {"store", id.store.set_text()}, {"login", id.login.set_text()},
            {"passwd", id.passwd.set_text()},   {"host", id.host.set_text()},   {"version", VERSION},
            {"arch", "linux"}};
}

}  // namespace

void repost_spooled(const http_client& client, const base::dirs& dirs, const std::string& url,
                    const config::identity& id, const std::string& auth_key) {
    const std::vector<std::string> names = spool_entries(dirs);
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        base::write_log("Will repost file - " + name + "\n");
        const std::string path = dirs.bin(name);
        int err = 0;
        std::optional<std::string> read = base::read_regular_file(path, base::whole_content_cap, &err);
        // Too large to be a report of ours to send whole: kept, not sent
        // empty and then deleted.
        if (!read && err == EFBIG) continue;
        std::string content = std::move(read).value_or("");
        form_fields fields = identity_fields(id);
        fields.push_back({"aux_str", content, true});
        fields.push_back({"auth_key", auth_key, true});
        const reply r = post_form(client, url, fields);
        if (delivered(r)) {
            base::write_log("Repost done, removing file...\n");
            ::unlink(path.c_str());
        } else {
            base::write_log("Repost failed, will keep file...\n");
            // No answer at all: the server is out of reach, and every further
            // file would wait out its own limit.
            if (r.made_up) {
                base::write_log("Server unreachable, " + std::to_string(names.size() - i) +
                                " spool files kept for the next pass...\n");
                return;
            }
        }
    }
}

http_client report_client(const std::string& proxy_host, const std::string& proxy_port,
                          const std::string& proxy_user, const std::string& proxy_pass, int deadline_factor) {
    http_client client;
    client.time_limit = 10;
    client.deadline = deadline_factor * report_deadline_step;
    set_proxy(client, agent_proxy(proxy_host, proxy_port));
    client.proxy_user = proxy_user;
    client.proxy_pass = proxy_pass;
    return client;
}

std::optional<std::string> host_override_of(const config::node& front_office) {
    const config::identity_key host = config::identity_of(front_office).host;
    if (!host.present) return std::nullopt;
    return host.text;
}

bool should_report(const config::node& tree, const config::identity& id) {
    return !config::is_set(config::lookup(tree, "tray_application/dont_use_remote_executions")) && id.complete();
}

std::string report_url(const base::server_address& server) {
    return "http://" + server.server.value_or("") + ":" + server.port.value_or("") + report_path;
}

std::string read_auth_key(const base::dirs& dirs, const std::string& company, const std::string& store) {
    std::string store_part = store;
    for (char& c : store_part)
        if (c == ':') c = '_';
    // The key is sent to the server: never let the name lead out of bin/.
    if (company.find('/') != std::string::npos || store_part.find('/') != std::string::npos) return "";
    return base::read_regular_file(dirs.bin(".auth_" + company + "_" + store_part + ".key"), base::whole_content_cap)
        .value_or("");
}

void status_report_exchange(const http_client& client, const base::dirs& dirs, const base::server_address& server,
                            const config::node& front_office, const config::identity& id,
                            const std::optional<std::string>& today_total, const std::string& aux_str,
                            const std::string& mac_list, const std::set<std::string>& done_run,
                            const std::function<void(bool manual)>& run_client) {
    const std::string auth_key = read_auth_key(dirs, id.company.set_text(), id.store.set_text());
    const std::string total = today_total.value_or("0");
    base::write_log("Trayapp version: " + std::string(VERSION) + ", Today total: " + total + " (" +
             server.server.value_or("") + ":" + server.port.value_or("") + ")\n");

    const std::string url = report_url(server);
    form_fields fields = identity_fields(id);
    fields.push_back({"today_total", total, true});
    fields.push_back({"aux_str", aux_str, true});
    fields.push_back({"mac_addr", mac_list});
    fields.push_back({"auth_key", auth_key, true});
    const reply r = post_form(client, url, fields);

    if (accepted(r) && r.body.starts_with("RUN") && !done_run.contains(id.store.set_text())) {
        base::write_log("Will execute client onDemand...\n");
        run_client(config::is_set(config::lookup(front_office, "remote_exec_consider_manual")));
    } else if (r.status != 200) {
        base::write_log("Post to server failed...\n");
        spool_report(dirs, aux_str);
    } else {
        base::write_log("Won't execute client on demand.\nServer returned: " + std::to_string(r.status) + " - " +
                        r.reason + " - " + r.body + "\n");
    }

    repost_spooled(client, dirs, url, id, auth_key);
}

}  // namespace exchange
