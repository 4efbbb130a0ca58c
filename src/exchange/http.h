// Every request the agent makes: plain HTTP/1.1 through libcurl, one
// connection per request, with the headers written in this order (libcurl
// puts Host right after the request line):
//   {METHOD} {target} HTTP/1.1
//   Host: {override, or host and port of the URL as written}
//   Connection: close
//   Proxy-Authorization: Basic {credentials}     (through a proxy, when they apply)
//   User-Agent: {user_agent}
//   Content-Length / Content-Type                (form posts)
// and nothing else. No proxy is ever taken from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "exchange/form_body.h"

namespace exchange {

inline constexpr char user_agent[] = "Quorvel-Agent/20";

// The most of a reply body kept in memory (a body saved to a file is not
// bounded by it). The server's answers are a few bytes; a longer body is cut
// here and the exchange ended, as a body that ends early: its status stands.
inline constexpr size_t reply_body_cap = 64 * 1024;

// The most of a body saved to a file. Past it the transfer is abandoned, the
// file deleted and the reply made up: the disk tool is far smaller, and a
// body without end must not fill the disk.
inline constexpr size_t download_cap = 32 * 1024 * 1024;

// A request's overall deadline is the host's request_deadline_factor (12 on
// a real machine) times these seconds: 2 minutes for the report and the
// repost (12 times their wait limit), 1 minute for the instant-sales upload
// (likewise) and for each request of the disk-tool download.
inline constexpr int report_deadline_step = 10;
inline constexpr int upload_deadline_step = 5;
inline constexpr int download_deadline_step = 5;

// Settings applied to every request made through the client; a request uses
// the settings current when it is made.
struct http_client {
    int time_limit = 10;  // seconds, for the connection attempt and each wait for data
    int deadline = 0;     // seconds for the whole of each request, connection included; 0: none
    std::optional<std::string> proxy;  // absolute URL; give it through set_proxy
    std::optional<std::string> proxy_user;  // used when set (neither "" nor "0")
    std::optional<std::string> proxy_pass;  // used when set, else empty
    std::optional<std::string> host_override;  // "" is an override too
};

// Sets or removes the client's proxy. Throws the errors of validate_proxy
// (proxy.h) for an invalid address, leaving the client unchanged.
void set_proxy(http_client& client, std::optional<std::string> address);

struct reply {
    int status = 0;      // three-digit code; 500 for a reply the client made up
    std::string reason;  // status line text after the code and its blanks, line end excluded
    std::string body;    // chunked and compressed transfer codings undone
    bool made_up = false;  // no reply of the server's: the client's own, for a failure
};

// The status line of a reply ("HTTP/1.1 200 OK" with its line end, CR LF or
// LF): on success sets status to the three-digit code after the first blank
// (and any blanks after it) and reason to the text after the code and its
// blanks and tabs, line end excluded. False, leaving both untouched, when no
// three digits stand there or a character other than a blank or a tab
// follows them. Pure.
bool parse_status_line(std::string_view line, int& status, std::string& reason);

// What the callers see of a reply's header as it arrives, one header line at
// a time; interim (1xx) replies and a proxy's replies come through as well.
struct reply_head {
    int status = 0;          // code of the latest well-formed status line; 0 before any
    std::string reason;      // its reason; empty after a malformed status line
    bool complete = false;   // the header of a final (status 200 or more) reply has ended
    bool malformed = false;  // some reply began with a line that is no well-formed status line
    bool in_header = false;  // a reply's first line has come and its header not yet ended
};

// Takes one header line with its line end. The first line of a reply (the
// first line of all, and the one after the end of an interim reply's header)
// must be a well-formed status line; any other line there sets malformed for
// good. A line beginning "HTTP/" starts a new reply (parse_status_line); an
// empty line ("\r\n" or "\n") ends a reply's header, and returns true when it
// ends the header of a reply whose status is 200 or more; after that, lines
// (trailers) change nothing. Pure.
bool take_header_line(reply_head& head, std::string_view line);

// accepted: status 200 and reason exactly "OK". delivered: status 200.
bool accepted(const reply& r);
bool delivered(const reply& r);

// POSTs fields as multipart/form-data to url. Throws base::error only when the
// request can't be built (a text value above U+00FF, see build_form_body; a
// proxy user holding ':' gives "Basic authorization user name can't contain
// ':'"); nothing is sent then. Every later failure returns a made-up reply
// (status 500, made_up set): no connection, a wait for data past the time
// limit ("Timed out waiting for the server"), the client's deadline passed
// before the reply's header was complete ("Timed out: no complete reply
// within {deadline} seconds"), a connection closed before then ("Connection
// closed before the reply header was complete", or libcurl's text of the
// error), a reply whose first line is no well-formed status line ("Malformed
// status line"), a proxy of another scheme than http, a Host override that
// can't be sent, a value source that can't give all its bytes. A reply whose
// header is complete keeps its status when its body ends early, at the
// deadline too, with the body received so far. A 3xx reply is returned,
// never followed. A value with a source is read while it is sent, so its
// bytes are never held whole (form_body.h). On a stop signal
// (base::stop_signal) the exchange ends within about a second and
// base::stop_now() ends the agent.
reply post_form(const http_client& client, const std::string& url, const form_fields& fields);

// GETs url, following 301, 302, 303 and 307 at most seven times (the Host of a
// followed request comes from its URL; each request has the client's
// deadline). With save_to, the body of a 2xx reply is written to that file
// (created with mode 0644 or emptied; never through a symbolic link at that
// name) as it arrives; for any other status the file is not touched, and the
// reply's body is kept in memory as for a plain GET. A failure to write the
// file gives a made-up reply; a body longer than download_cap is abandoned
// there, the file deleted and the reply made up ("Download larger than
// 33554432 bytes, abandoned"); a stop signal deletes the file before the
// agent stops. Otherwise fails as post_form, and throws as post_form for
// proxy credentials.
reply http_get(const http_client& client, const std::string& url,
               const std::optional<std::string>& save_to = std::nullopt);

// Arguments of download_file; a missing required one is std::nullopt (an
// empty text counts as supplied). Proxy arguments count when set.
struct download_args {
    std::optional<std::string> server = std::nullopt;
    std::optional<std::string> port = std::nullopt;
    std::optional<std::string> proxy_host = std::nullopt;
    std::optional<std::string> proxy_port = std::nullopt;
    std::optional<std::string> proxy_user = std::nullopt;
    std::optional<std::string> proxy_pass = std::nullopt;
    std::optional<std::string> dl_path = std::nullopt;
    std::optional<std::string> save_to = std::nullopt;
    int deadline_factor = 0;  // the host's request_deadline_factor; 0: no deadline
};

// Fetches "http://{server}:{port}{dl_path}" (time limit 10 s, a deadline of
// deadline_factor times download_deadline_step seconds for each request,
// the front office's proxy (front_office_proxy), no Host override) into
// save_to, at most download_cap bytes. Returns 1 on status 200, else deletes
// save_to when it exists and returns 0. Throws "Missing 'server'
// parameter...", "Missing 'port' parameter...", "Missing 'dl_path'
// parameter..." or "Missing 'save_to' parameter..." for the first required
// argument missing, and the proxy errors of set_proxy and post_form.
int download_file(const download_args& args);

}  // namespace exchange
