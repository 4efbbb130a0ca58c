// The network inventory (interfaces and their hardware addresses as ifconfig
// lists them) and the connectivity check.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.h"

namespace probes {

struct interface_entry {
    std::string mac;          // six groups of two characters joined by "-", case as printed
    std::string description;  // interface name as printed (eth0, eth0:1, tun0)
};

// Interface counter (1 for the first interface block of the output) to entry.
// Every block advances the counter, so the keys may have gaps.
using network_inventory = std::map<int, interface_entry>;

// Builds the inventory from ifconfig's output. Pure; never fails: lines it
// does not recognise yield no entry.
network_inventory network_decode(std::string_view ifconfig_output);

// Runs the first of host.ifconfig_paths that exists (existence alone is
// tested) without arguments and returns its standard output; its standard
// error goes to the agent's and its exit status is ignored. It runs under
// host.tool_limit (base::run_tool): at the limit, or when no path exists (no
// process is started then), the output is empty; at most base::max_capture
// bytes of it are kept.
std::string run_ifconfig(const base::host& host);

// The inventory of run_ifconfig's output.
network_inventory network_decode(const base::host& host);

// The MAC sequence: the entries' mac texts in ascending text order of their
// counters ("10" before "2"), without "00-00-00-00-00-00".
std::vector<std::string> mac_sequence(const network_inventory& inventory);

// The MAC list: the sequence joined with ","; empty when the sequence is empty.
std::string mac_list(const network_inventory& inventory);

// The MAC string: the sequence concatenated; no value when it is empty.
std::optional<std::string> mac_string(const network_inventory& inventory);

// The connectivity check: for each of host.probe_hosts in order, resolves it
// to one IPv4 address (a numeric address as is, else the system resolver's
// first answer) and opens a TCP connection to host.probe_port, closing it at
// once. Each connection attempt ends after host.probe_connect_limit seconds
// (a network that drops packets would otherwise hold it for the system's
// connect time-out, about two minutes). Returns 1 at the first connection
// made, 0 when every name failed to resolve or connect; reports no errors.
// On a stop signal (base::stop_signal) the attempt ends within a quarter of
// a second and base::stop_now() ends the agent.
int net_detect(const base::host& host);

}  // namespace probes
