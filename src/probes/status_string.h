// The status string (aux_str) of one front office: items "{tag}={value}"
// joined by "#" about its machine: a temperature reading, the VPN address, the
// disk serial number and the dispenser logs written since the last report.
// Building it consumes files: a temperature hand-over file and the dispenser
// logs are taken away (the logs kept in an archive).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/dirs.h"
#include "base/host.h"
#include "base/server_address.h"

namespace probes {

// The front office's keys that the status string reads, each holding the
// key's text when the key is set and no value otherwise (a set key holding a
// map or a list gives the empty text).
struct status_settings {
    std::optional<std::string> temperature_file;           // frontoffice/temperature_file
    bool temperature_tabelon = false;                      // frontoffice/temperature_tabelon
    std::optional<std::string> temperature_tabelon_file;   // frontoffice/temperature_tabelon_file
    std::optional<std::string> dispense_folder;            // frontoffice/dispense_folder
    std::optional<std::string> proxy_host;                 // frontoffice/quorvel/proxy_host
    std::optional<std::string> proxy_port;                 // frontoffice/quorvel/proxy_port
    std::optional<std::string> proxy_user;                 // frontoffice/quorvel/proxy_user
    std::optional<std::string> proxy_passwd;               // frontoffice/quorvel/proxy_passwd
};

// The arguments of the server exchange's download_file: GET
// "http://{server}:{port}{dl_path}" and save the body to save_to. An argument
// without value was not supplied (server and port are the agent's server).
struct download_request {
    std::optional<std::string> server, port;
    std::optional<std::string> proxy_host, proxy_port, proxy_user, proxy_pass;
    std::string dl_path;
    std::string save_to;
};

// Performs a download; may raise base::error (a missing argument, a bad proxy
// address). Its result is not used: what counts is the file left at save_to.
using download_function = std::function<void(const download_request&)>;

// Encoded content: Base64 in lines of 76 characters, each line (the last one
// included) ended by "@" instead of a line feed. Empty for empty input. Pure.
std::string encode_content(std::string_view bytes);

struct temperature_reading {
    std::string node;     // the digits after "Node "
    std::string reading;  // everything after "T=", without one final line feed
};

// The reading of a temperature file when the content as a whole has the shape
// "Node", one whitespace character, digits, one or more whitespace characters,
// "T=" and a reading without line feeds, optionally followed by one final line
// feed. Whitespace is space, tab, line feed, carriage return or form feed.
// No value for any other content. Pure.
std::optional<temperature_reading> parse_temperature(std::string_view content);

// The first "10.8.{a}.{b}" in ifconfig's output ({a} and {b} whole runs of
// digits; the match may begin inside a longer number). Pure.
std::optional<std::string> vpn_address(std::string_view ifconfig_output);

// The VPN address from the output of run_ifconfig (probes/network.h); no value
// when there is no ifconfig or no such address.
std::optional<std::string> get_vpn_ip(const base::host& host);

// Builds the status string of a front office, in this order:
//  - TEMP={node}|{reading} from settings.temperature_file when it reads with
//    the reading shape (the file is left in place); when that key is not set
//    and temperature_tabelon is, TEMP_TABELON={encoded} from the hand-over
//    file, which is renamed to "{file}.done", read and deleted;
//  - VPN_IP={address} (get_vpn_ip);
//  - the disk tool fetch through download when no disk tool exists
//    (fetch_disk_tool, probes/disk_tool.h), which never fails;
//  - HDD_ID={serial} from the status variant of harddrive_id;
//  - DISPENSE={encoded} for every non-empty "*.log" of the dispense folder, in
//    listing order: appended to "{folder}/dispense.sent", renamed to
//    "{name}_{n}.send" ({n} random, 0 to 9999999), read and deleted.
// Items whose encoded value would be empty are left out; the string is empty
// without items. Files that can't be opened, renamed or appended to leave
// their item (or their archive copy) out, silently. Every file is read only
// when it is a regular file (base::open_regular; the temperature file through
// a link as well), and holding at most base::whole_content_cap bytes (past
// that, with the line "{path} is larger than 1048576 bytes, not read...\n";
// such a dispenser log stays under its new name). The hand-over file, the
// "*.log" entries and "dispense.sent" must be regular files themselves, not
// links: one that is not is skipped with the line "{path} is not a regular
// file, skipped...\n" (the archive's once per call; the log is then still
// taken and reported). Each archive append is fsynced before its log is
// taken away. Never throws base::error.
// The disk tool is fetched from server (fetch_disk_tool).
std::string Common(const base::host& host, const base::dirs& dirs, const status_settings& settings,
                   const base::server_address& server, const download_function& download);

}  // namespace probes
