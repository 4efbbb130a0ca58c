// The host record: everything about the machine that a test can't control
// from a temporary directory and loopback. Built once in main.cpp with the
// real values and passed by reference to whatever needs it; tests build their
// own with paths inside a temporary directory and loopback targets.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace base {

struct host {
    // Installation root candidates, tried in order; the first directory wins.
    std::vector<std::string> root_candidates;

    // System tools. Where several paths are listed the first that exists is used.
    std::vector<std::string> ifconfig_paths;  // network inventory
    std::vector<std::string> hdparm_paths;    // disk serial number, before the fetched copy
    std::string init2_path;                   // device list, first choice
    std::string mount_tool;                   // device list, second choice
    std::string mount_tool_fallback;          // used when mount_tool does not exist
    std::string internet_stop;                // run at the end of a cycle when asked
    std::string mount_command;                // command lines run through the runner
    std::string umount_command;
    std::string config_actions_log;           // CSV integrators write their notes here
    std::string pos_today_sales_program;      // local programs that print today's total
    std::string umbrix_today_sales_program;
    std::string isales_dir;                   // snapshot folder of instant sales

    // Network targets: the connectivity probes (host names, resolved each time)
    // and the service domain under which every company has a server name.
    std::vector<std::string> probe_hosts;
    int probe_port = 80;
    std::string service_domain;

    // Time limits, in seconds, on what would otherwise wait without end.
    int tool_limit = 60;               // ifconfig, mount, hdparm: each run of a system tool
    int sales_program_limit = 300;     // each run of a program that prints today's total
    int probe_connect_limit = 10;      // each connection attempt of the connectivity check
    int request_deadline_factor = 12;  // a request's overall deadline, in multiples of its wait limit

    // Clock in whole seconds since the epoch, and a sleep.
    std::function<std::time_t()> now;
    std::function<void(unsigned seconds)> sleep_seconds;
};

}  // namespace base
