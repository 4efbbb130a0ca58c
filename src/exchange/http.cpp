#include "exchange/http.h"

#include "base/codec.h"
#include "base/error.h"
#include "base/files.h"
#include "base/stop.h"
#include "base/text.h"
#include "exchange/proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace exchange {

namespace {

using steady = std::chrono::steady_clock;

struct header_list {
    curl_slist* list = nullptr;
    header_list() = default;
    header_list(const header_list&) = delete;
    header_list& operator=(const header_list&) = delete;
    ~header_list() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) throw std::bad_alloc();
        list = grown;
    }
};

struct easy_handle {
    CURL* easy;
    easy_handle() : easy(curl_easy_init()) {
        if (!easy) throw std::bad_alloc();
    }
    easy_handle(const easy_handle&) = delete;
    easy_handle& operator=(const easy_handle&) = delete;
    ~easy_handle() { curl_easy_cleanup(easy); }
};

// What one exchange has seen so far; the callbacks below fill it.
struct transfer {
    curl_socket_t socket = CURL_SOCKET_BAD;  // the connection, once made
    int limit = 0;
    bool connected = false;  // the connection is up: from now on the limit bounds each wait
    bool idle_out = false;
    steady::time_point last_activity = steady::now();
    curl_off_t last_sent = -1;
    int deadline = 0;  // seconds from started; 0: none
    steady::time_point started = steady::now();
    bool deadline_out = false;
    bool stopping = false;  // a stop signal came

    reply_head head;
    std::string body;

    const std::optional<std::string>* save_to = nullptr;
    int fd = -1;
    int write_err = 0;
    size_t saved = 0;
    bool too_large = false;

    void touch() { last_activity = steady::now(); }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<transfer*>(user);
    t->touch();
    const bool complete = take_header_line(t->head, std::string_view(data, size * count));
    // No reply follows a line that should have been a status line and is not.
    if (t->head.malformed) return 0;
    if (complete) {
        if (*t->save_to && t->head.status / 100 == 2) {
            t->fd = ::open((*t->save_to)->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (t->fd < 0) {
                t->write_err = errno;
                return 0;
            }
        }
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<transfer*>(user);
    t->touch();
    if (t->fd >= 0) {
        if (size * count > download_cap - t->saved) {
            t->too_large = true;
            return 0;
        }
        if (int err = base::write_all(t->fd, data, size * count)) {
            t->write_err = err;
            return 0;
        }
        t->saved += size * count;
    } else if (t->body.size() + size * count > reply_body_cap) {
        // Past the cap the exchange ends here, as a body that ends early.
        t->body.append(data, reply_body_cap - t->body.size());
        return 0;
    } else {
        t->body.append(data, size * count);
    }
    return size * count;
}

// Milliseconds since the connection on fd last received data (or was made),
// as the kernel counts them; very large when that can't be known.
long long ms_since_data_received(curl_socket_t fd) {
    if (fd == CURL_SOCKET_BAD) return LLONG_MAX;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) < 0) return LLONG_MAX;
    return info.tcpi_last_data_recv;
}

int on_socket(void* user, curl_socket_t fd, curlsocktype) {
    static_cast<transfer*>(user)->socket = fd;
    return CURL_SOCKOPT_OK;
}

int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<transfer*>(user);
    t->connected = true;
    t->touch();
    return CURL_PREREQFUNC_OK;
}

// Ends the exchange on a stop signal, past the deadline, or when a single
// wait for the server outlasts the limit (data arriving or leaving restarts
// the wait). libcurl calls this at least about once a second, also while the
// connection is being made and while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto* t = static_cast<transfer*>(user);
    if (base::stop_signal()) {
        t->stopping = true;
        return 1;
    }
    if (t->deadline > 0 && steady::now() - t->started >= std::chrono::seconds(t->deadline)) {
        t->deadline_out = true;
        return 1;
    }
    if (!t->connected || t->limit <= 0) return 0;
    if (sent != t->last_sent) {
        t->last_sent = sent;
        t->touch();
    }
    if (steady::now() - t->last_activity >= std::chrono::seconds(t->limit)) {
        // libcurl hands on nothing of a header line until it is whole, so a
        // reply trickling in looks silent here: ask the socket when it last
        // received data before giving up.
        if (ms_since_data_received(t->socket) < t->limit * 1000LL) return 0;
        t->idle_out = true;
        return 1;
    }
    return 0;
}

reply made_up(std::string reason) { return reply{500, std::move(reason), {}, true}; }

// Hands libcurl a body whose value is read from a source while it is sent:
// the text before it, its bytes, the text after it.
struct body_reader {
    const form_body* form;
    size_t at = 0;  // bytes handed out
    bool failed = false;
};

size_t on_read(char* buf, size_t size, size_t count, void* user) {
    auto* r = static_cast<body_reader*>(user);
    const form_body& form = *r->form;
    const size_t max = size * count;
    const size_t before = form.body.size(), middle = form.source->size;
    size_t given = 0;
    while (given < max) {
        if (r->at < before) {
            const size_t n = std::min(max - given, before - r->at);
            std::memcpy(buf + given, form.body.data() + r->at, n);
            given += n;
            r->at += n;
        } else if (r->at < before + middle) {
            const long n = form.source->read(buf + given, std::min(max - given, before + middle - r->at));
            if (n <= 0) {
                // Fewer bytes than announced, or none to be had: no complete body goes out.
                r->failed = true;
                return CURL_READFUNC_ABORT;
            }
            given += static_cast<size_t>(n);
            r->at += static_cast<size_t>(n);
        } else {
            const size_t done = r->at - before - middle;
            if (done >= form.after.size()) break;
            const size_t n = std::min(max - given, form.after.size() - done);
            std::memcpy(buf + given, form.after.data() + done, n);
            given += n;
            r->at += n;
        }
    }
    return given;
}

// The host and port part of a URL exactly as written, without user information.
std::string authority_of(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    return at == std::string::npos ? authority : authority.substr(at + 1);
}

void global_init() {
    static const bool done = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
    (void)done;
}

struct request {
    const form_body* form = nullptr;  // POST when given, else GET
    const std::optional<std::string>* save_to = nullptr;
    std::string* redirect_to = nullptr;  // the Location of a 3xx reply, resolved
};

// The Basic credentials for the proxy, base64-encoded: those of its address,
// else the client's proxy user and password; nullopt when there are none.
// Throws base::error for a user holding ':' or text ISO-8859-1 can't carry.
std::optional<std::string> proxy_credentials(const http_client& client, const proxy_target& proxy) {
    std::optional<std::string> user, password;
    if (proxy.user) {
        user = proxy.user;
        password = proxy.password.value_or("");
    } else if (client.proxy_user && text_is_set(*client.proxy_user)) {
        user = to_latin1(*client.proxy_user);
        password = client.proxy_pass && text_is_set(*client.proxy_pass) ? to_latin1(*client.proxy_pass)
                                                                        : std::optional<std::string>("");
        if (!user || !password) throw base::error("Proxy credentials hold a character that ISO-8859-1 can't carry");
    }
    if (!user) return std::nullopt;
    if (user->find(':') != std::string::npos) throw base::error("Basic authorization user name can't contain ':'");
    return base::base64_encode(*user + ":" + *password);
}

// Sets value to the Host header's value: the client's override, else the
// URL's authority. Returns why an override can't be sent, else nullptr.
const char* host_header(const http_client& client, const std::string& url, std::string& value) {
    if (!client.host_override) {
        value = authority_of(url);
        return nullptr;
    }
    std::optional<std::string> converted = to_latin1(*client.host_override);
    if (!converted) return "Host header holds a character that ISO-8859-1 can't carry";
    for (unsigned char c : *converted)
        if (c < 0x20 || c == 0x7F) return "Host header holds a control character";
    value = std::move(*converted);
    return nullptr;
}

// Every header the request carries, in the order sent.
void add_request_headers(header_list& headers, const std::string& host_value,
                         const std::optional<std::string>& credentials, const form_body* form) {
    headers.add("Connection: close");
    headers.add("Host: " + host_value);
    if (credentials) headers.add("Proxy-Authorization: Basic " + *credentials);
    headers.add(std::string("User-Agent: ") + user_agent);
    if (form) {
        headers.add("Content-Length: " + std::to_string(form->size()));
        headers.add("Content-Type: multipart/form-data; boundary=" + form->boundary);
    }
    // Empty headers keep libcurl from adding its own.
    for (const char* removed : {"Accept:", "Expect:", "Proxy-Connection:", "Authorization:"}) headers.add(removed);
}

// Sets up e for one exchange with url: plain HTTP/1.1 on a fresh connection
// within t's limit, through proxy when given, headers as they are, the
// callbacks filling t and errbuf.
void set_up_easy(CURL* e, const std::string& url, const std::optional<proxy_target>& proxy,
                 const header_list& headers, transfer& t, char* errbuf) {
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Always explicit, so that neither http_proxy nor no_proxy from the
    // environment has a say.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->address.c_str() : "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (proxy) {
        curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(e, CURLOPT_PROXYPORT, 80L);
        // libcurl would rewrite the absolute URI (dropping ":80"); send it as built.
        curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, url.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    if (t.limit > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(t.limit));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_socket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
}

// A POST of form (its value read from its source while sent, through
// streamed), or a GET without one.
void set_up_method(CURL* e, const form_body* form, body_reader& streamed) {
    if (form && form->source) {
        form->source->rewind();
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, &streamed);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
    } else if (form) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, form->body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->body.size()));
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
}

// What the exchange on e ended in (rc from curl_easy_perform): the reply,
// or one made up for why there is none. Closes the file saved to, removes
// it when the download is abandoned, and stops on a stop signal.
reply outcome(CURL* e, CURLcode rc, transfer& t, const body_reader& streamed, const char* errbuf,
              const request& req) {
    const bool saving = t.fd >= 0;
    if (saving && ::close(t.fd) < 0 && !t.write_err) t.write_err = errno;
    t.fd = -1;

    if (t.stopping) {
        if (saving) ::unlink((*req.save_to)->c_str());
        base::stop_now();
    }
    if (t.too_large) {
        ::unlink((*req.save_to)->c_str());
        return made_up("Download larger than " + std::to_string(download_cap) + " bytes, abandoned");
    }
    if (t.write_err) return made_up("Can't write " + **req.save_to + ": " + base::errno_text(t.write_err));
    // A body that could not be read to its end was never sent whole.
    if (streamed.failed) return made_up("The request body could not be read");
    // A reply whose header is complete keeps its status even when its body
    // ended early; until then nothing the server sent is a reply, whatever
    // libcurl returns (it takes a connection closed inside the header, or
    // lines that are no status line, for a reply).
    if (!t.head.complete || t.head.malformed) {
        if (t.deadline_out)
            return made_up("Timed out: no complete reply within " + std::to_string(t.deadline) + " seconds");
        if (t.idle_out) return made_up("Timed out waiting for the server");
        // A status line that holds no three-digit code ("HTTP/2 2000",
        // "HTTP/1.1 200x OK"), or a first line that is none at all.
        if (t.head.malformed) return made_up("Malformed status line");
        if (rc != CURLE_OK) return made_up(errbuf[0] ? errbuf : curl_easy_strerror(rc));
        return made_up("Connection closed before the reply header was complete");
    }
    if (req.redirect_to) {
        char* location = nullptr;
        if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
            *req.redirect_to = location;
    }
    return reply{t.head.status, std::move(t.head.reason), std::move(t.body)};
}

reply perform(const http_client& client, const std::string& url, const request& req) {
    std::optional<proxy_target> proxy;
    if (client.proxy) proxy = parse_proxy(*client.proxy);

    // Credentials first: a user holding ':' is refused before anything is sent.
    std::optional<std::string> credentials;
    if (proxy) {
        credentials = proxy_credentials(client, *proxy);
        if (!proxy->usable) return made_up("Proxy scheme not supported: " + *client.proxy);
    }
    std::string host_value;
    if (const char* refused = host_header(client, url, host_value)) return made_up(refused);
    header_list headers;
    add_request_headers(headers, host_value, credentials, req.form);

    global_init();
    easy_handle h;
    transfer t;
    t.limit = client.time_limit;
    t.deadline = client.deadline;
    t.save_to = req.save_to;
    char errbuf[CURL_ERROR_SIZE] = {0};
    set_up_easy(h.easy, url, proxy, headers, t, errbuf);
    body_reader streamed{req.form};
    set_up_method(h.easy, req.form, streamed);

    t.started = steady::now();
    const CURLcode rc = curl_easy_perform(h.easy);
    return outcome(h.easy, rc, t, streamed, errbuf, req);
}

}  // namespace

bool parse_status_line(std::string_view line, int& status, std::string& reason) {
    if (line.ends_with("\r\n"))
        line.remove_suffix(2);
    else if (line.ends_with("\n"))
        line.remove_suffix(1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    size_t i = sp;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i + 3 > line.size()) return false;
    int code = 0;
    for (size_t k = i; k < i + 3; ++k) {
        if (!base::is_digit(line[k])) return false;
        code = code * 10 + (line[k] - '0');
    }
    i += 3;
    if (i < line.size() && !base::is_blank(line[i])) return false;
    while (i < line.size() && base::is_blank(line[i])) ++i;
    status = code;
    reason.assign(line.substr(i));
    return true;
}

bool take_header_line(reply_head& head, std::string_view line) {
    if (head.complete) return false;
    if (line.starts_with("HTTP/") || !head.in_header) {
        head.in_header = true;
        if (!line.starts_with("HTTP/") || !parse_status_line(line, head.status, head.reason)) {
            head.status = 0;
            head.reason.clear();
            head.malformed = true;
        }
        return false;
    }
    if (line == "\r\n" || line == "\n") {
        head.in_header = false;
        if (head.status < 200) return false;
        head.complete = true;
        return true;
    }
    return false;
}

void set_proxy(http_client& client, std::optional<std::string> address) {
    if (address) validate_proxy(*address);
    client.proxy = std::move(address);
}

bool accepted(const reply& r) { return r.status == 200 && r.reason == "OK"; }
bool delivered(const reply& r) { return r.status == 200; }

reply post_form(const http_client& client, const std::string& url, const form_fields& fields) {
    const form_body form = build_form_body(fields);
    if (form.boundary.empty()) return made_up("The request body could not be read");
    static const std::optional<std::string> no_file;
    return perform(client, url, request{&form, &no_file, nullptr});
}

reply http_get(const http_client& client, const std::string& url, const std::optional<std::string>& save_to) {
    std::string current = url;
    for (int followed = 0;; ++followed) {
        std::string location;
        reply r = perform(client, current, request{nullptr, &save_to, &location});
        bool redirect = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307;
        if (!redirect || location.empty() || followed == 7) return r;
        current = location;
    }
}

int download_file(const download_args& args) {
    if (!args.server) throw base::error("Missing 'server' parameter...");
    if (!args.port) throw base::error("Missing 'port' parameter...");
    if (!args.dl_path) throw base::error("Missing 'dl_path' parameter...");
    if (!args.save_to) throw base::error("Missing 'save_to' parameter...");
    http_client client;
    client.time_limit = 10;
    client.deadline = args.deadline_factor * download_deadline_step;
    set_proxy(client, front_office_proxy(args.proxy_host.value_or(""), args.proxy_port.value_or("")));
    client.proxy_user = args.proxy_user;
    client.proxy_pass = args.proxy_pass;
    reply r = http_get(client, "http://" + *args.server + ":" + *args.port + *args.dl_path, args.save_to);
    if (r.status == 200) return 1;
    ::unlink(args.save_to->c_str());
    return 0;
}

}  // namespace exchange
