#include "agent/cycle.h"

#include "agent/command_runner.h"
#include "agent/leftovers.h"
#include "agent/status_settings.h"
#include "base/files.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/process.h"
#include "base/stop.h"
#include "base/text.h"
#include "config/discovery.h"
#include "config/identity.h"
#include "config/load.h"
#include "exchange/http.h"
#include "exchange/status_report.h"
#include "integrators/dispatch.h"
#include "integrators/textual_dump.h"
#include "probes/machine_id.h"
#include "probes/network.h"
#include "probes/status_string.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>

namespace agent {

namespace {

using config::is_set;
using config::lookup;
using config::set_value;

constexpr std::string_view proxy_host_key = "tray_application/proxy_host";
constexpr std::string_view proxy_port_key = "tray_application/proxy_port";
constexpr std::string_view proxy_user_key = "tray_application/proxy_user";
constexpr std::string_view proxy_pass_key = "tray_application/proxy_pass";
constexpr std::string_view use_internet_start_key = "tray_application/use_internet_start";

// The cycle's own keys of the tree read before the guarded steps (server
// discovery's are config::discovery_tree_keys).
constexpr std::array<std::string_view, 5> cycle_keys_before_guarded_steps = {
    proxy_host_key, proxy_port_key, proxy_user_key, proxy_pass_key, use_internet_start_key};

// tray_application/proxy_host, proxy_port, proxy_user and proxy_pass, each
// absent unless set; read before the connectivity check.
struct proxy_settings {
    std::optional<std::string> host, port, user, pass;
};

// What one cycle's guarded steps share.
struct cycle_run {
    const base::host& host;
    const base::dirs& dirs;
    cycle_state& state;
    const config::node& tree;
    base::server_address server;  // as the client settings left it
    exchange::http_client client;   // the status reports', shared by the front offices
    std::set<std::string> done_run;
};

void trace(const base::dirs& dirs, const std::string& line) { base::append_file(dirs.network_trace(), line); }

// Runs the command line held by a set key. A key holding a map or a list has
// no command line: it is named in the log and nothing runs.
void run_command_key(const base::host& host, const config::node* key, const std::string& name, int limit,
                     const std::string& announce = {}) {
    if (!is_set(key)) return;
    if (!key->is_text()) {
        base::write_log("'" + name + "' holds no command line, nothing run...\n");
        return;
    }
    if (!announce.empty()) base::write_log(announce + key->as_text() + "\n");
    call_command_with_timeout(host, key->as_text(), limit);
}

// The pass over front office fo, the i-th of the tree: its begin command,
// and when it is active its run list, status string and today's total, the
// run-now and watched-directory triggers, its status report and its end
// command. A run-now trigger that fires ends the pass there.
void front_office_pass(cycle_run& run, int i, const config::node& fo) {
    run.client.host_override = exchange::host_override_of(fo);
    run_command_key(run.host, lookup(fo, "system_command_on_begin"), "frontoffice/system_command_on_begin", 300);

    const config::identity id = config::identity_of(fo);
    const std::optional<std::string> store = id.store.set_value();

    if (!is_set(lookup(fo, "active"))) return;

    // A store that is not in the run map (it was not active, or had no store,
    // when the map was built) gets an empty run list.
    std::vector<int> to_run;
    if (store) {
        auto it = run.state.run_map_idx.find(*store);
        if (it != run.state.run_map_idx.end()) to_run = it->second;
    }
    base::write_log(integrators::textual_dump(integrators::to_dump_value(to_run)));

    const std::string aux_str =
        probes::Common(run.host, run.dirs, status_settings_of(fo), run.server, disk_tool_download(run.host));
    const integrators::total total =
        integrators::today_total({run.host, run.dirs, run.state.integrators, run.server}, fo);

    if (run_now_check(run.host, run.dirs, to_run)) return;
    watched_directory_check(run.host, run.dirs, run.state.watch_md5, i, fo, to_run);

    if (exchange::should_report(run.tree, id)) {
        // The inventory is taken afresh for every report.
        const std::string macs = probes::mac_list(probes::network_decode(run.host));
        exchange::status_report_exchange(run.client, run.dirs, run.server, fo, id, integrators::report_text(total),
                                         aux_str, macs, run.done_run,
                                         [&](bool manual) { execute_client(run.host, run.dirs, manual, to_run); });
    }

    run_command_key(run.host, lookup(fo, "system_command_on_end"), "frontoffice/system_command_on_end", 300);
    run.done_run.insert(store.value_or(""));
}

// The port of the agent's server is 80 when the client settings leave it
// unset, empty or "0"; the children get the same value.
void default_server_port(base::server_address& server) {
    const std::optional<std::string>& port = server.port;
    if (!port || port->empty() || *port == "0") {
        ::setenv("QUORVEL_SERVER_PORT", "80", 1);
        server.port = "80";
    }
}

// The interval slept after the cycle, when tray_application/refresh_rate_new
// is set: its value, or the one kept from before with a line saying it is
// not a number.
void update_refresh_rate(const config::node& tree, unsigned& refresh_rate) {
    const config::node* rate = lookup(tree, "tray_application/refresh_rate_new");
    if (!is_set(rate)) return;
    if (auto seconds = refresh_seconds(*rate))
        refresh_rate = *seconds;
    else
        base::write_log("Invalid refresh_rate used. It must have a number os secs (ex, 120 -> 120 in 120 secs)...\n");
}

// The client run of tray_application/sync_time, when one of its times has
// come (check_times).
void sync_time_run(const cycle_run& run) {
    const config::node* sync_time = lookup(run.tree, "tray_application/sync_time");
    if (is_set(sync_time) && check_times(run.host, run.state.dates_control, sync_time_entries(sync_time)))
        execute_client(run.host, run.dirs, false, {});
}

// The run map, built once per process at the first cycle that gets this far:
// the indexes of the active front offices by their store, in tree order.
void build_run_map(cycle_state& state, const std::vector<const config::node*>& front_offices) {
    for (size_t i = 0; i < front_offices.size(); ++i) {
        const config::identity_key store = config::identity_of(*front_offices[i]).store;
        if (store.set && is_set(lookup(*front_offices[i], "active")))
            state.run_map_idx[store.text].push_back(static_cast<int>(i));
    }
    state.first_run = false;
}

// The guarded steps: the server port's default, the init command, the
// cycle's client, the mount, the refresh interval, the sync times, then
// every front office's pass and the end-of-cycle commands (disconnect,
// unmount). Returns false when the tree has no front office: the cycle ends
// there, without the end-of-cycle commands.
bool guarded_steps(cycle_run& run, const proxy_settings& proxy) {
    const config::node& tree = run.tree;
    const base::host& host = run.host;

    default_server_port(run.server);
    run_command_key(host, lookup(tree, "tray_application/init_command"), "tray_application/init_command", 300,
                    "Will try to execute init_command: ");
    run.client = exchange::report_client(proxy.host.value_or(""), proxy.port.value_or(""), proxy.user.value_or(""),
                                         proxy.pass.value_or(""), host.request_deadline_factor);
    const bool mount = is_set(lookup(tree, "tray_application/mount_tabelon"));
    if (mount) call_command_with_timeout(host, host.mount_command, 30);
    update_refresh_rate(tree, run.state.refresh_rate);
    sync_time_run(run);

    if (!lookup(tree, "frontoffices/frontoffice")) {
        base::write_log("You don't have any <frontoffice> defined...\n");
        return false;
    }

    run.done_run.clear();
    const std::vector<const config::node*> front_offices = config::front_offices(tree);
    if (run.state.first_run) build_run_map(run.state, front_offices);
    for (size_t i = 0; i < front_offices.size(); ++i) front_office_pass(run, static_cast<int>(i), *front_offices[i]);

    if (is_set(lookup(tree, "tray_application/inet_disconnect_on_end")))
        call_command_with_timeout(host, host.internet_stop, 50);
    if (mount) call_command_with_timeout(host, host.umount_command, 30);
    return true;
}

}  // namespace

std::optional<unsigned> refresh_seconds(const config::node& n) {
    if (!n.is_text()) return std::nullopt;
    std::string t = n.as_text();
    if (!t.empty() && t[0] == ':') t.erase(0, 1);
    if (!t.empty() && t.back() == '\n') t.pop_back();
    if (t.empty()) return std::nullopt;
    unsigned long long v = 0;
    for (char c : t) {
        if (!base::is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > UINT_MAX) v = UINT_MAX;  // longer than any interval: sleep as long as we can
    }
    return static_cast<unsigned>(v);
}

void read_keys_before_guarded_steps(const config::node& tree) {
    for (std::string_view key : cycle_keys_before_guarded_steps) lookup(tree, key);
    for (std::string_view key : config::discovery_tree_keys) lookup(tree, key);
    const std::vector<const config::node*> offices = config::front_offices(tree);
    if (!offices.empty()) config::identity_of(*offices[0]);
}

cycle_end run_cycle(const base::host& host, const base::dirs& dirs, cycle_state& state) {
    config::node tree;
    try {
        // A protected file is keyed by the agent variant of the machine
        // identifier, asked for at every load.
        tree = config::load_configuration(dirs.config_file(), [&] {
            return probes::harddrive_id(host, dirs, probes::id_variant::agent);
        });
    } catch (const base::error& e) {
        throw agent_stop(std::string("You've an error in the config.xml file: ") + e.what() + "\n");
    }
    return run_loaded_cycle(host, dirs, state, tree);
}

cycle_end run_loaded_cycle(const base::host& host, const base::dirs& dirs, cycle_state& state,
                           const config::node& tree) {
    base::write_file(dirs.network_trace(), "### START\n");

    proxy_settings proxy;
    try {
        proxy.host = set_value(lookup(tree, proxy_host_key));
        proxy.port = set_value(lookup(tree, proxy_port_key));
        proxy.user = set_value(lookup(tree, proxy_user_key));
        proxy.pass = set_value(lookup(tree, proxy_pass_key));
    } catch (const config::shape_fault& e) {
        throw agent_stop(std::string(e.what()) + "\n");
    }

    trace(dirs, "### BEFORE NET DETECTION\n");
    const int connected = probes::net_detect(host);
    trace(dirs, "### HAS NETWORK - " + std::to_string(connected) + "\n");
    if (!connected) {
        if (is_set(lookup(tree, use_internet_start_key))) {
            base::write_log("You don't have an active internet connection, will try to get one using internet_start.sh...\n");
            call_command_with_timeout(host, dirs.root + "/bin/internet_start.sh", 300);
        } else {
            base::write_log("You don't have an active internet connection, will wait for one...\n");
        }
        host.sleep_seconds(5);
        return cycle_end::no_connection;
    }
    base::write_log("Good... we've an internet connection...\n");

    base::server_address server;
    try {
        config::write_client_config_file(tree, host, dirs);
        server = config::read_config_file(dirs.bin("client_config.sh"));
    } catch (const base::error& e) {
        std::string line = e.what();
        if (line.empty() || line.back() != '\n') line += '\n';
        throw agent_stop(line);
    }

    cycle_run run{host, dirs, state, tree, server, {}, {}};
    cycle_end end = cycle_end::ended_early;
    try {
        if (guarded_steps(run, proxy)) end = cycle_end::completed;
    } catch (const std::exception&) {
        // The rest of this cycle is skipped without a word; the next cycle
        // tries again.
    }
    // What the cycle freed goes back, and before a sleep the code and
    // read-only data of the program and its libraries too: the next cycle
    // maps them again as it goes.
    base::give_back_free_memory();
    if (state.refresh_rate > 0) base::give_back_file_pages();
    host.sleep_seconds(state.refresh_rate);
    return end;
}

void run_forever(const base::host& host, const base::dirs& dirs) {
    cycle_state state;
    remove_leftover_temporaries(dirs);
    for (;;) {
        base::stop_if_requested();
        base::reap_leftovers();
        base::rotate_log_if_large(dirs);
        try {
            run_cycle(host, dirs, state);
        } catch (const agent_stop& stop) {
            base::write_log(stop.what());
            std::exit(1);
        }
    }
}

}  // namespace agent
