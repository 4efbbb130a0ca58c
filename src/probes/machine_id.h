// The machine identifier: the machine's MAC string, or its disk serial number
// as hdparm reports it. Two variants: the agent's (key of the protected
// configuration) and the status string's (its HDD_ID item).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dirs.h"
#include "base/host.h"

namespace probes {

// The devices named by mount's output: for every line that begins with "/",
// in output order, the text up to its first whitespace character. Other lines
// are skipped; duplicates stay. Pure.
std::vector<std::string> mount_devices(std::string_view mount_output);

// The serial number in the output of "hdparm -i": the rest of the line after
// the first "SerialNo=", without leading and trailing spaces, tabs, carriage
// returns and form feeds (possibly empty). No value without "SerialNo=". Pure.
std::optional<std::string> hdparm_serial(std::string_view hdparm_output);

// The devices to query: the five fixed /dev/discs paths when host.init2_path
// exists; else the devices of host.mount_tool's output (host.mount_tool_fallback
// when the first does not exist; run without arguments under host.tool_limit
// (base::run_tool: at the limit the list is empty), its standard error going
// to the agent's); else none.
std::vector<std::string> disk_devices(const base::host& host);

// Reads the disk serial number. The tool is the first of host.hdparm_paths
// that exists, else fallback_tool when it exists (existence alone is tested).
// Without a tool nothing is run and there is no value. Otherwise each device
// in turn: the tool runs directly (no shell) with "-i" and the device as its
// arguments under host.tool_limit (base::run_tool), standard error
// discarded; its standard output (at most base::max_capture bytes of it) is
// written to temp_file (removed and created anew with O_EXCL and O_NOFOLLOW,
// owner-only; left empty by a run that reached its limit, which counts as
// failed). The first run that exits with code 0 decides:
// its output is parsed by hdparm_serial and temp_file deleted. When no run
// exits with 0 there is no value, and the last run's temp_file stays. A device
// whose temp_file can't be created is skipped without running the tool.
std::optional<std::string> disk_serial(const base::host& host, const std::string& fallback_tool,
                                       const std::string& temp_file);

enum class id_variant {
    agent,   // MAC string first, else the disk with "{root}/bin/hdparm" and "{root}/bin/hdd.txt"
    status,  // the disk only, with "{start}/hdparm" and "{start}/hdd.txt"
};

// The machine identifier of the given variant. Never fails and writes no
// message; no value when nothing could be read. The agent variant runs
// ifconfig every call, and the disk tool only when there is no MAC string.
std::optional<std::string> harddrive_id(const base::host& host, const base::dirs& dirs, id_variant variant);

}  // namespace probes
