#include "agent/cycle.h"

#include "agent/command_runner.h"
#include "agent/leftovers.h"
#include "base/files.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/process.h"
#include "base/stop.h"
#include "integrators/textual_dump.h"

#include <climits>
#include <cstdlib>
#include <optional>
#include <set>

namespace agent {

namespace {

using config::is_set;
using config::lookup;

// What one cycle's guarded steps share.
struct cycle_run {
    const base::host& host;
    const base::dirs& dirs;
    cycle_state& state;
    const config::node& tree;
    steps::report_client client;
    bool dont_use_remote_executions = false;
    std::set<std::string> done_run;
};

void trace(const base::dirs& dirs, const std::string& line) { base::append_file(dirs.network_trace(), line); }

std::optional<std::string> set_value(const config::node* n) {
    if (!is_set(n)) return std::nullopt;
    return config::text_of(n);
}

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

// Steps 1 to 11 for the front office fo with index i.
void front_office_pass(cycle_run& run, int i, const config::node& fo) {
    steps::set_host_header(run.client, fo);
    run_command_key(run.host, lookup(fo, "system_command_on_begin"), "frontoffice/system_command_on_begin", 300);

    const auto company = set_value(lookup(fo, "quorvel/company"));
    const auto store = set_value(lookup(fo, "quorvel/store"));
    const auto login = set_value(lookup(fo, "quorvel/login"));
    const auto passwd = set_value(lookup(fo, "quorvel/passwd"));
    const auto host = set_value(lookup(fo, "quorvel/host"));

    if (!is_set(lookup(fo, "active"))) return;

    // A store that is not in the run map (it was not active, or had no store,
    // when the map was built) gets an empty run list.
    std::vector<int> to_run;
    if (store) {
        auto it = run.state.run_map_idx.find(*store);
        if (it != run.state.run_map_idx.end()) to_run = it->second;
    }
    base::write_log(integrators::textual_dump(integrators::to_dump_value(to_run)));

    std::string aux_str = steps::Common(run.host, run.dirs, fo);
    steps::today_total_value total = steps::today_total(run.host, run.dirs, run.state.integrators, fo);

    if (run_now_check(run.host, run.dirs, to_run)) return;
    watched_directory_check(run.host, run.dirs, run.state.watch_md5, i, fo, to_run);

    if (!run.dont_use_remote_executions && company && store && login && passwd && host) {
        steps::status_report(run.host, run.dirs, run.client, fo, total, aux_str, run.done_run,
                             [&](bool manual) { execute_client(run.host, run.dirs, manual, to_run); });
    }

    run_command_key(run.host, lookup(fo, "system_command_on_end"), "frontoffice/system_command_on_end", 300);
    run.done_run.insert(store.value_or(""));
}

// G1 to G12. Returns false when they end early at G7.
bool guarded_steps(cycle_run& run, const steps::proxy_settings& proxy) {
    const config::node& tree = run.tree;
    const base::host& host = run.host;

    const char* port = std::getenv("QUORVEL_SERVER_PORT");
    if (!port || !*port || std::string(port) == "0") ::setenv("QUORVEL_SERVER_PORT", "80", 1);

    run_command_key(host, lookup(tree, "tray_application/init_command"), "tray_application/init_command", 300,
                    "Will try to execute init_command: ");

    run.client = steps::make_report_client(host, proxy);

    const bool mount = is_set(lookup(tree, "tray_application/mount_tabelon"));
    if (mount) call_command_with_timeout(host, host.mount_command, 30);

    const config::node* rate = lookup(tree, "tray_application/refresh_rate_new");
    if (is_set(rate)) {
        if (auto seconds = refresh_seconds(*rate))
            run.state.refresh_rate = *seconds;
        else
            base::write_log("Invalid refresh_rate used. It must have a number os secs (ex, 120 -> 120 in 120 secs)...\n");
    }

    const config::node* sync_time = lookup(tree, "tray_application/sync_time");
    if (is_set(sync_time) && check_times(host, run.state.dates_control, sync_time_entries(sync_time)))
        execute_client(host, run.dirs, false, {});

    if (!lookup(tree, "frontoffices/frontoffice")) {
        base::write_log("You don't have any <frontoffice> defined...\n");
        return false;
    }

    run.dont_use_remote_executions = is_set(lookup(tree, "tray_application/dont_use_remote_executions"));
    run.done_run.clear();

    const std::vector<const config::node*> front_offices = config::front_offices(tree);
    if (run.state.first_run) {
        for (size_t i = 0; i < front_offices.size(); ++i) {
            const config::node* store = lookup(*front_offices[i], "quorvel/store");
            if (is_set(store) && is_set(lookup(*front_offices[i], "active")))
                run.state.run_map_idx[config::text_of(store)].push_back(static_cast<int>(i));
        }
        run.state.first_run = false;
    }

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
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > UINT_MAX) v = UINT_MAX;  // longer than any interval: sleep as long as we can
    }
    return static_cast<unsigned>(v);
}

cycle_end run_cycle(const base::host& host, const base::dirs& dirs, cycle_state& state) {
    config::node tree;
    try {
        tree = steps::load_configuration(host, dirs);
    } catch (const base::error& e) {
        throw agent_stop(std::string("You've an error in the config.xml file: ") + e.what() + "\n");
    }
    return run_loaded_cycle(host, dirs, state, tree);
}

cycle_end run_loaded_cycle(const base::host& host, const base::dirs& dirs, cycle_state& state,
                           const config::node& tree) {
    base::write_file(dirs.network_trace(), "### START\n");

    steps::proxy_settings proxy;
    try {
        proxy.host = set_value(lookup(tree, "tray_application/proxy_host"));
        proxy.port = set_value(lookup(tree, "tray_application/proxy_port"));
        proxy.user = set_value(lookup(tree, "tray_application/proxy_user"));
        proxy.pass = set_value(lookup(tree, "tray_application/proxy_pass"));
    } catch (const config::shape_fault& e) {
        throw agent_stop(std::string(e.what()) + "\n");
    }

    trace(dirs, "### BEFORE NET DETECTION\n");
    const int connected = steps::net_detect(host);
    trace(dirs, "### HAS NETWORK - " + std::to_string(connected) + "\n");
    if (!connected) {
        if (is_set(lookup(tree, "tray_application/use_internet_start"))) {
            base::write_log("You don't have an active internet connection, will try to get one using internet_start.sh...\n");
            call_command_with_timeout(host, dirs.root + "/bin/internet_start.sh", 300);
        } else {
            base::write_log("You don't have an active internet connection, will wait for one...\n");
        }
        host.sleep_seconds(5);
        return cycle_end::no_connection;
    }
    base::write_log("Good... we've an internet connection...\n");

    try {
        steps::write_client_config_file(host, dirs, tree);
        steps::read_config_file(dirs);
    } catch (const base::error& e) {
        std::string line = e.what();
        if (line.empty() || line.back() != '\n') line += '\n';
        throw agent_stop(line);
    }

    cycle_run run{host, dirs, state, tree, {}, false, {}};
    cycle_end end = cycle_end::ended_early;
    try {
        if (guarded_steps(run, proxy)) end = cycle_end::completed;
    } catch (const std::exception&) {
        // The rest of this cycle is skipped without a word; the next cycle
        // tries again.
    }
    base::give_back_free_memory();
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
