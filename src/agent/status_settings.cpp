/*
 * Turns a front office's configuration tree into the plain values the status string is built from,
 * and adapts the disk tool's download request to the HTTP exchange.
 */
#include "agent/status_settings.h"

#include "exchange/http.h"

namespace agent {

probes::status_settings status_settings_of(const config::node& fo) {
    auto set = [&](std::string_view key) { return config::set_value(config::lookup(fo, key)); };
    probes::status_settings s;
    s.temperature_file = set("temperature_file");
    // Only whether the key is set matters here, so an empty map counts although it has no text.
    s.temperature_tabelon = config::is_set(config::lookup(fo, "temperature_tabelon"));
    s.temperature_tabelon_file = set("temperature_tabelon_file");
    s.dispense_folder = set("dispense_folder");
    // The slash descends into the quorvel map. An entry of another shape throws, so no partly
    // filled settings come back.
    s.proxy_host = set("quorvel/proxy_host");
    s.proxy_port = set("quorvel/proxy_port");
    s.proxy_user = set("quorvel/proxy_user");
    s.proxy_passwd = set("quorvel/proxy_passwd");
    return s;
}

probes::download_function disk_tool_download(const base::host& host) {
    // Holds host by reference: it must outlive the returned function, and its deadline factor is
    // read at each download.
    return [&host](const probes::download_request& r) {
        exchange::download_file({.server = r.server,
                                 .port = r.port,
                                 .proxy_host = r.proxy_host,
                                 .proxy_port = r.proxy_port,
                                 .proxy_user = r.proxy_user,
                                 .proxy_pass = r.proxy_pass,
                                 .dl_path = r.dl_path,
                                 .save_to = r.save_to,
                                 .deadline_factor = host.request_deadline_factor});
    };
}

}  // namespace agent
