// The host record of the real machine. Only the entry points (the agent's
// and the configuration tool's main.cpp) include this; the library and the
// tests never see these paths and targets.
#pragma once

#include <ctime>

#include "base/host.h"
#include "base/stop.h"

inline base::host real_host() {
    base::host h;
    h.root_candidates = {"/home/Quorvel", "/root/Quorvel", "/root/Quorvel_Client"};
    h.ifconfig_paths = {"/sbin/ifconfig", "/bin/ifconfig"};
    h.hdparm_paths = {"/bin/hdparm", "/sbin/hdparm"};
    h.init2_path = "/sbin/init2";
    h.mount_tool = "/bin/mount";
    h.mount_tool_fallback = "/sbin/mount";
    h.internet_stop = "/sbin/internet_stop";
    h.mount_command = "/bin/mount /mnt/Tabelon";
    h.umount_command = "/bin/umount /mnt/Tabelon";
    h.config_actions_log = "/var/log/config_actions.log";
    h.pos_today_sales_program = "/root/Quorvel/bin/pos_today_sales";
    h.umbrix_today_sales_program = "/root/Quorvel/bin/umbrix_today_sales";
    h.isales_dir = "/tmp/isales";
    h.probe_hosts = {"www.google.com", "www.microsoft.com", "www.wikipedia.org"};
    h.probe_port = 80;
    h.service_domain = "quorvel.net";
#ifdef QV_SHORT_LIMITS
    // The test build quorvel-agent-short-limits: the same agent with limits a
    // fault test can wait out.
    h.tool_limit = 3;
    h.sales_program_limit = 4;
    h.probe_connect_limit = 2;
    h.request_deadline_factor = 2;
#endif
    h.now = [] { return std::time(nullptr); };
    h.sleep_seconds = [](unsigned s) { base::sleep_or_stop(s); };
    return h;
}

