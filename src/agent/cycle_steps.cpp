/*
 * Adapts the configuration, probe, exchange and integrator subsystems to the calls the polling
 * cycle makes. For a front office, configuration keys become probe settings, the settings become
 * the status string, and that string goes out in the report with today's total and a fresh
 * hardware inventory. Nothing is remembered here: the report client and the integrators' memory
 * belong to the caller and come in as arguments.
 */
#include "agent/cycle_steps.h"

#include "config/discovery.h"
#include "exchange/http.h"
#include "exchange/status_report.h"
#include "config/load.h"
#include "probes/machine_id.h"
#include "probes/network.h"
#include "probes/status_string.h"

namespace agent::steps {

// The identifier goes in as a callable, so the loader decides when to ask for it. The callable
// refers to host and dirs of this call.
config::node load_configuration(const base::host& host, const base::dirs& dirs) {
    return config::load_configuration(dirs.config_file(), [&] {
        return probes::harddrive_id(host, dirs, probes::id_variant::agent);
    });
}

int net_detect(const base::host& host) { return probes::net_detect(host); }

void write_client_config_file(const base::host& host, const base::dirs& dirs, const config::node& tree) {
    config::write_client_config_file(tree, host, dirs);
}

void read_config_file(const base::dirs& dirs) { config::read_config_file(dirs.bin("client_config.sh")); }

// An absent proxy setting becomes an empty text, so from here on absent and empty look the same.
report_client make_report_client(const base::host& host, const proxy_settings& proxy) {
    return exchange::report_client(proxy.host.value_or(""), proxy.port.value_or(""), proxy.user.value_or(""),
                                   proxy.pass.value_or(""), host.request_deadline_factor);
}

// The client is shared by the cycle's front offices, so this must run for each one before its
// report, or the previous office's header stays.
void set_host_header(report_client& client, const config::node& fo) {
    client.host_override = exchange::host_override_of(fo);
}

probes::status_settings status_settings_of(const config::node& fo) {
    // Goes through set_value, so a key that isn't set stays absent instead of becoming an empty
    // text.
    auto set = [&](std::string_view key) { return config::set_value(config::lookup(fo, key)); };
    probes::status_settings s;
    s.temperature_file = set("temperature_file");
    // Only whether the key is set matters here, so even an empty map turns it on.
    s.temperature_tabelon = config::is_set(config::lookup(fo, "temperature_tabelon"));
    s.temperature_tabelon_file = set("temperature_tabelon_file");
    s.dispense_folder = set("dispense_folder");
    s.proxy_host = set("quorvel/proxy_host");
    s.proxy_port = set("quorvel/proxy_port");
    s.proxy_user = set("quorvel/proxy_user");
    s.proxy_passwd = set("quorvel/proxy_passwd");
    return s;
}

std::string Common(const base::host& host, const base::dirs& dirs, const config::node& fo) {
    // The probe's request has no deadline factor; it is added from host here.
    return probes::Common(host, dirs, status_settings_of(fo), [&host](const probes::download_request& r) {
        exchange::download_file({.server = r.server,
                                 .port = r.port,
                                 .proxy_host = r.proxy_host,
                                 .proxy_port = r.proxy_port,
                                 .proxy_user = r.proxy_user,
                                 .proxy_pass = r.proxy_pass,
                                 .dl_path = r.dl_path,
                                 .save_to = r.save_to,
                                 .deadline_factor = host.request_deadline_factor});
    });
}

today_total_value today_total(const base::host& host, const base::dirs& dirs, integrator_memory& memory,
                              const config::node& fo) {
    return integrators::today_total(host, dirs, memory, fo);
}

void status_report(const base::host& host, const base::dirs& dirs, const report_client& client,
                   const config::node& fo, const today_total_value& total, const std::string& aux_str,
                   const std::set<std::string>& done_run, const std::function<void(bool manual)>& run_client) {
    // The inventory is taken afresh for every report.
    std::string macs = probes::mac_list(probes::network_decode(host));
    exchange::status_report_exchange(client, dirs, fo, integrators::report_text(total), aux_str, macs, done_run,
                                     run_client);
}

}  // namespace agent::steps
