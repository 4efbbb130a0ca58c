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

// Settings applied to every request made through the client; a request uses
// the settings current when it is made.
struct http_client {
    int time_limit = 10;  // seconds, for the connection attempt and each wait for data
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
    int status = 0;         // code of the latest well-formed status line; 0 before any
    std::string reason;     // its reason; empty after a malformed status line
    bool complete = false;  // the header of a final (status 200 or more) reply has ended
};

// Takes one header line with its line end. A line beginning "HTTP/" starts a
// new reply (parse_status_line); an empty line ("\r\n" or "\n") ends the
// header of a reply whose status is 200 or more, and only that line returns
// true; other lines change nothing. Pure.
bool take_header_line(reply_head& head, std::string_view line);

// accepted: status 200 and reason exactly "OK". delivered: status 200.
bool accepted(const reply& r);
bool delivered(const reply& r);

// POSTs fields as multipart/form-data to url. Throws base::error only when the
// request can't be built (a text value above U+00FF, see build_form_body; a
// proxy user holding ':' gives "Basic authorization user name can't contain
// ':'"); nothing is sent then. Every later failure (no connection, a time
// limit, a connection broken before the reply's header is complete, a proxy
// of another scheme than http, a Host override that can't be sent, a status
// line without a three-digit code that libcurl still takes, a value source
// that can't give all its bytes) returns a made-up reply with status 500. A
// 3xx reply is returned, never followed. A value with a source is read while
// it is sent, so its bytes are never held whole (form_body.h).
reply post_form(const http_client& client, const std::string& url, const form_fields& fields);

// GETs url, following 301, 302, 303 and 307 at most seven times (the Host of a
// followed request comes from its URL). With save_to, the body of a 2xx reply
// is written to that file (created with mode 0644 or emptied) as it arrives;
// for any other status the file is not touched, and the reply's body is kept
// in memory as for a plain GET. A failure to write the file gives a made-up
// reply. Throws as post_form for proxy credentials.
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
};

// Fetches "http://{server}:{port}{dl_path}" (time limit 10 s, proxy of form B,
// no Host override) into save_to. Returns 1 on status 200, else deletes
// save_to when it exists and returns 0. Throws "Missing 'server'
// parameter...", "Missing 'port' parameter...", "Missing 'dl_path'
// parameter..." or "Missing 'save_to' parameter..." for the first required
// argument missing, and the proxy errors of set_proxy and post_form.
int download_file(const download_args& args);

}  // namespace exchange
