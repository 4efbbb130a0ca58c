/*
 * Checks the HTTP client end to end: scripted servers on the loopback address record the raw
 * requests and send back prepared bytes, whole or in pieces with pauses. A typical test scripts
 * its server, calls post_form, http_get or download_file with a client of short limits, then
 * compares the recorded request byte for byte and the reply as the callers see it. A server also
 * stands in as the proxy, so that a request for another address ends there. take_header_line is
 * fed directly, without a connection. The Download tests share a fixture that gives them a
 * directory to save into, and the stop signal test runs its request in a child process.
 */
#include "exchange/http.h"

#include "base/error.h"
#include "exchange/proxy.h"
#include "test_support/capture_server.h"
#include "test_support/test_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/stop.h"

using namespace std::string_literals;
using exchange::http_client;
using exchange::post_form;
using testing_support::capture_server;
using testing_support::scripted_reply;
using testing_support::simple_reply;
using testing_support::whole;

namespace {

const std::string report_path = "/cgi-bin/control_executions.cgi";

// The path is joined straight to the port, so it must begin with '/'.
std::string url_for(int port, const std::string& path = report_path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The request line and header our client sends, for a body of this length.
std::string post_header(const std::string& target, const std::string& host, size_t length,
                        const std::string& boundary = "xYzZY", const std::string& proxy_auth = "") {
    // Requests are compared whole, so a header added, dropped or moved fails the tests that use
    // this. target is the path for a direct request and the full URL through a proxy. proxy_auth
    // is inserted as it stands and must bring its own CR LF, or it would run into the User-Agent
    // line.
    return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + proxy_auth +
           "User-Agent: Quorvel-Agent/20\r\nContent-Length: " + std::to_string(length) +
           "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n\r\n";
}

// Must be changed together with two_fields_body, which is the same two fields written out by hand
// and whose size gives the expected Content-Length.
const exchange::form_fields two_fields = {{"company", "ACME"}, {"store", "1"}};
const std::string two_fields_body =
    "--xYzZY\r\nContent-Disposition: form-data; name=\"company\"\r\n\r\nACME\r\n"
    "--xYzZY\r\nContent-Disposition: form-data; name=\"store\"\r\n\r\n1\r\n--xYzZY--\r\n";

// A limit of one second keeps the tests with stalling servers short. deadline stays 0, so a slow
// exchange is not cut as a whole unless a test sets one.
http_client quick_client() {
    http_client c;
    c.time_limit = 1;
    return c;
}

// The value of the one header line starting with name, or "<none>".
std::string header_line(const std::string& request, const std::string& name) {
    // The blank line bounds the search: a match behind it lies in the form body and counts as
    // none. Looking for the name with CR LF in front finds it at the start of a line, so the same
    // text inside another header's value does not match.
    size_t end = request.find("\r\n\r\n");
    size_t pos = request.find("\r\n" + name);
    if (pos == std::string::npos || pos > end) return "<none>";
    // Steps over the CR LF that was part of the search. The result runs from the name to the end
    // of the line, so callers compare "Host: x" and not "x" alone.
    pos += 2;
    return request.substr(pos, request.find("\r\n", pos) - pos);
}

}  // namespace

// Sent directly, the request line holds the path alone, and Host holds the address and port as the
// URL has them.
TEST(HttpWire, ReportWithoutProxy) {
    capture_server server({simple_reply("200 OK", "RUN")});
    auto r = post_form(quick_client(), url_for(server.port), two_fields);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], post_header(report_path, "127.0.0.1:" + std::to_string(server.port),
                                                two_fields_body.size()) +
                                        two_fields_body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.body, "RUN");
    EXPECT_TRUE(exchange::accepted(r));
}

// Through a proxy the request line carries the whole URL, with ":80" kept, while Host carries the
// override. The two differ here, so a mix-up of them would show. The credentials line stands
// between Connection and User-Agent.
TEST(HttpWire, ReportThroughProxyWithCredentials) {
    capture_server proxy({simple_reply("200 OK", "")});
    http_client c = quick_client();
    exchange::set_proxy(c, exchange::agent_proxy("127.0.0.1", std::to_string(proxy.port)));
    c.proxy_user = "user";
    c.proxy_pass = "pw";
    c.host_override = "shop.example.com";
    // Never dialed: the request goes to the proxy.
    const std::string url = "http://127.0.0.2:80" + report_path;
    auto r = post_form(c, url, two_fields);
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0],
              post_header(url, "shop.example.com", two_fields_body.size(), "xYzZY",
                          "Proxy-Authorization: Basic dXNlcjpwdw==\r\n") +
                  two_fields_body);
}

// A password that is missing or "0" leaves the part after the colon empty, so the first two cases
// expect the same header. A user that is missing or "0" sends no header at all, even with a
// password set.
TEST(HttpWire, ProxyCredentialForms) {
    capture_server proxy({simple_reply("200 OK", "")});
    const std::string at = "127.0.0.1:" + std::to_string(proxy.port);
    struct {
        std::string proxy;
        std::optional<std::string> user, pass;
        std::string header;
    } cases[] = {
        {"http://" + at, "user", std::nullopt, "Proxy-Authorization: Basic dXNlcjo="},  // "user:"
        {"http://" + at, "user", "0", "Proxy-Authorization: Basic dXNlcjo="},
        {"http://" + at, "0", "pw", "<none>"},
        {"http://" + at, std::nullopt, "pw", "<none>"},
        // User information in the address takes the place of the configured user.
        {"http://us%65r:p%40ss@" + at, "other", "x", "Proxy-Authorization: Basic dXNlcjpwQHNz"},
        {"http://u@" + at, std::nullopt, std::nullopt, "Proxy-Authorization: Basic dTo="},
    };
    // One server takes the requests of the whole table, its one scripted reply serving them in
    // turn. n follows the number recorded so far, so a case that sent nothing, or sent twice,
    // stops the test before back() is read.
    size_t n = 0;
    for (const auto& c : cases) {
        http_client client = quick_client();
        exchange::set_proxy(client, c.proxy);
        client.proxy_user = c.user;
        client.proxy_pass = c.pass;
        EXPECT_EQ(post_form(client, "http://127.0.0.2:80/x", two_fields).status, 200) << c.proxy;
        ASSERT_EQ(proxy.requests().size(), ++n);
        EXPECT_EQ(header_line(proxy.requests().back(), "Proxy-Authorization"), c.header) << c.proxy;
    }
}

// Proxy credentials set without a proxy must stay out of the request, since the server itself
// would receive them.
TEST(HttpWire, NoCredentialsWithoutProxy) {
    capture_server server({simple_reply("200 OK", "")});
    http_client c = quick_client();
    c.proxy_user = "user";
    c.proxy_pass = "pw";
    post_form(c, url_for(server.port), two_fields);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(header_line(server.requests()[0], "Proxy-Authorization"), "<none>");
}

// In Basic credentials the first colon separates user from password, so "us:er" would be read as
// user "us". The error comes while the request is being built, which is why the proxy must have
// recorded nothing.
TEST(HttpWire, ColonInProxyUserRefusedBeforeSending) {
    capture_server proxy({simple_reply("200 OK", "")});
    http_client c = quick_client();
    exchange::set_proxy(c, "http://127.0.0.1:" + std::to_string(proxy.port));
    c.proxy_user = "us:er";
    try {
        post_form(c, "http://127.0.0.2:80/x", two_fields);
        FAIL() << "no error";
    } catch (const base::error& e) {
        EXPECT_STREQ(e.what(), "Basic authorization user name can't contain ':'");
    }
    EXPECT_TRUE(proxy.requests().empty());
}

// An empty override is still sent, as "Host: " with nothing behind it; it does not fall back to
// the URL's host. The last case goes in as UTF-8, two bytes for the accented letter, and must
// arrive as the single Latin-1 byte E9.
TEST(HttpWire, HostHeader) {
    capture_server proxy({simple_reply("200 OK", "")});
    struct {
        std::optional<std::string> override_;
        std::string line;
    } cases[] = {
        {std::nullopt, "Host: 127.0.0.2:80"},  // the URL's host and port as written, ":80" kept
        {"shop.example.com", "Host: shop.example.com"},
        {"", "Host: "},
        {"caf\xc3\xa9", "Host: caf\xe9"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        http_client client = quick_client();
        exchange::set_proxy(client, "http://127.0.0.1:" + std::to_string(proxy.port));
        client.host_override = c.override_;
        post_form(client, "http://127.0.0.2:80/x", two_fields);
        ASSERT_EQ(proxy.requests().size(), ++n);
        const std::string req = proxy.requests().back();
        // Cutting at Connection leaves the request line and whatever precedes that header, so this
        // also proves that Host comes directly after the request line and appears once.
        EXPECT_EQ(req.substr(0, req.find("\r\nConnection:")), "POST http://127.0.0.2:80/x HTTP/1.1\r\n" + c.line)
            << c.line;
    }
}

// With the usual boundary inside the value a receiver would end the part too early, so another one
// must be chosen. It differs from run to run: the test reads it from Content-Type, checks its
// length of 4 and builds the expected body around it.
TEST(HttpWire, ValueHoldingTheBoundaryGetsARandomOne) {
    capture_server server({simple_reply("200 OK", "")});
    post_form(quick_client(), url_for(server.port), {{"aux_str", "A#xYzZY#B", true}});
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string req = server.requests()[0];
    const std::string type = header_line(req, "Content-Type");
    // 9 is the length of "boundary=", so the rest of the line is the boundary itself.
    const std::string boundary = type.substr(type.find("boundary=") + 9);
    ASSERT_EQ(boundary.size(), 4u) << type;
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"aux_str\"\r\n\r\n" +
                             "A#xYzZY#B\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(req, post_header(report_path, "127.0.0.1:" + std::to_string(server.port), body.size(), boundary) +
                       body);
}

// An empty value keeps its part: the blank line after the part's header is followed by the empty
// line that ends the value. The accented letter shrinks from two bytes to one, and Content-Length
// has to count the bytes after that conversion.
TEST(HttpWire, EmptyValueAndLatin1Bytes) {
    capture_server server({simple_reply("200 OK", "")});
    post_form(quick_client(), url_for(server.port), {{"a", ""}, {"b", "caf\xc3\xa9"}});
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string req = server.requests()[0];
    // The 4 skips the blank line's CR LF CR LF, leaving the body.
    EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4),
              "--xYzZY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n"
              "--xYzZY\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ncaf\xe9\r\n--xYzZY--\r\n");
}

// The euro sign is U+20AC, above U+00FF, and so has no Latin-1 byte. In a form value that is an
// error thrown to the caller, in a Host override a made-up reply; callers have to be ready for
// both.
TEST(HttpWire, EuroSignRefused) {
    capture_server server({simple_reply("200 OK", "")});
    EXPECT_THROW(post_form(quick_client(), url_for(server.port), {{"company", "\xe2\x82\xac"}}), base::error);
    // In a Host override it is a failed request instead.
    http_client c = quick_client();
    c.host_override = "\xe2\x82\xac.example";
    auto r = post_form(c, url_for(server.port), two_fields);
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(r.reason.empty());
    // A line break would smuggle a header of its own.
    c.host_override = "shop.example.com\r\nX-Extra: 1";
    EXPECT_EQ(post_form(c, url_for(server.port), two_fields).status, 500);
    // Covers the three attempts above: none may reach the server, not even in part.
    EXPECT_TRUE(server.requests().empty());
}

// For a large post libcurl by default asks first with "Expect: 100-continue" and waits for the
// answer. The body here is 2 MiB, large enough to bring that out, and the comparison of the whole
// request shows that the header is absent.
TEST(HttpWire, LargeBodyGoesWithoutExpect) {
    capture_server server({simple_reply("200 OK", "")});
    const std::string big(2 << 20, 'a');
    EXPECT_EQ(post_form(quick_client(), url_for(server.port), {{"aux_str", big, true}}).status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string req = server.requests()[0];
    const std::string body = "--xYzZY\r\nContent-Disposition: form-data; name=\"aux_str\"\r\n\r\n" + big + "\r\n--xYzZY--\r\n";
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts of 2 MiB on a mismatch.
    EXPECT_TRUE(req == post_header(report_path, "127.0.0.1:" + std::to_string(server.port), body.size()) + body);
}

TEST(HttpWire, ReplyDecodingAndStatusLine) {
    // The s suffix is needed: the data holds zero bytes, and a string made from a plain literal
    // would end at the first. It is 38 bytes long, which is the chunk size 26 (hexadecimal) in the
    // case that sends it chunked; a change of the data has to change that number too.
    const std::string gz =
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x0b\x0a\xf5\x53\x48\xaf\xca\x2c\x28\x48\x4d\x51\x48\xcc\x2b"
        "\x2e\x4f\x2d\x02\x00\x75\xa0\xbd\xfc\x12\x00\x00\x00"s;
    // The reason is kept exactly as sent: "Ok" and "OK " with a trailing blank are delivered
    // (status 200) but not accepted. Blanks between code and reason are dropped, while those
    // inside it stay, as in "Fine  by me".
    struct {
        std::string raw;
        int status;
        std::string reason, body;
        bool accepted;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nRUN\r\n5\r\nNING!\r\n0\r\n\r\n", 200, "OK",
         "RUNNING!", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n26\r\n" + gz + "\r\n0\r\n\r\n", 200, "OK",
         "RUN gzipped answer", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n\r\n" + gz, 200, "OK",
         "RUN gzipped answer", true},
        {"HTTP/1.1 200 Ok\r\nContent-Length: 3\r\n\r\nRUN", 200, "Ok", "RUN", false},
        {"HTTP/1.1 200 OK \r\nContent-Length: 0\r\n\r\n", 200, "OK ", "", false},
        {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, "", "", false},
        {"HTTP/1.0 200   Fine  by me\nContent-Length: 2\n\nok", 200, "Fine  by me", "ok", false},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404, "Not Found", "gone", false},
        // The server closes before the announced length: the status stands.
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, "OK", "abc", true},
    };
    for (const auto& c : cases) {
        capture_server server({whole(c.raw)});
        auto r = post_form(quick_client(), url_for(server.port), two_fields);
        EXPECT_EQ(r.status, c.status) << c.raw;
        EXPECT_EQ(r.reason, c.reason) << c.raw;
        EXPECT_EQ(r.body, c.body) << c.raw;
        EXPECT_EQ(exchange::accepted(r), c.accepted) << c.raw;
        EXPECT_EQ(exchange::delivered(r), c.status == 200) << c.raw;
        // Holds for the body that ends early as well: its header was complete, so the reply is the
        // server's own.
        EXPECT_FALSE(r.made_up) << c.raw;
    }
}

// Until a reply's header is complete nothing the server sent is a reply,
// whatever libcurl makes of it: it returns success for a connection closed
// inside the header, and takes lines that are no status line for one. Each
// case is answered with a made-up reply to a post and to a download (whose
// file is not left behind).
TEST(HttpWire, HeaderCutShortOrWithoutStatusLine) {
    const std::string closed = "Connection closed before the reply header was complete";
    struct {
        std::string raw, reason;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Le", closed},
        {"HTTP/1.1 200 OK\r\n", closed},
        // libcurl's own text where it sees an error.
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", "transfer closed with 3 bytes remaining to read"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX: y", closed},
        {"HTTP/1.1 100 Continue\r\n\r\n", "Empty reply from server"},
        // Found by fuzzing (Base64 SFR0UC8KSFRUUC86IDIwMCBPSwo=): libcurl read 200 OK out of it.
        {"HTtP/\nHTTP/: 200 OK\n", "Malformed status line"},
        {"HTtP/\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nRUN", "Malformed status line"},
        {"HTTP/1.1 100 Continue\r\n\r\nhttp/1.1 200 OK\r\n\r\nRUN", "Malformed status line"},
        {"", "Empty reply from server"},
    };
    // The directory serves the whole table. A file left by one case would still be there in the
    // next, so the check for "<missing>" has to hold after each download.
    testing_support::temp_dir dir;
    const std::string target = dir.path + "/tool";
    for (const auto& c : cases) {
        capture_server server({whole(c.raw)});
        auto r = post_form(quick_client(), url_for(server.port), two_fields);
        EXPECT_EQ(r.status, 500) << c.raw;
        EXPECT_EQ(r.reason, c.reason) << c.raw;
        EXPECT_TRUE(r.made_up) << c.raw;
        EXPECT_FALSE(exchange::delivered(r)) << c.raw;

        // The same server answers a second time with the same bytes, now for a GET that saves to a
        // file, so both kinds of request must report the same reason.
        auto got = exchange::http_get(quick_client(), url_for(server.port, "/tool"), target);
        EXPECT_EQ(got.status, 500) << c.raw;
        EXPECT_EQ(got.reason, c.reason) << c.raw;
        EXPECT_EQ(dir.read("tool"), "<missing>") << c.raw;
    }
}

// Status lines with a code of four digits: libcurl takes "HTTP/2 2000" and
// reports the code 2000, which is no reply status; the callers see a made-up
// reply instead (found by fuzzing).
TEST(HttpWire, StatusLineWithoutThreeDigitCode) {
    // Three digits must be followed by a blank, a tab or the line's end. "2000" has a further
    // digit there and "200x" a letter, so neither may be cut down to 200 and pass as delivered.
    const std::string raws[] = {
        "HTTP/2 2000noC\nnt\xff\xff\xff\x03h",
        "HTTP/2 2000 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200x OK\r\nContent-Length: 3\r\n\r\nRUN",
    };
    for (const auto& raw : raws) {
        capture_server server({whole(raw)});
        auto r = post_form(quick_client(), url_for(server.port), two_fields);
        EXPECT_EQ(r.status, 500) << raw;
        EXPECT_FALSE(exchange::delivered(r)) << raw;
    }
}

TEST(ReplyHead, StatusLinesAndEndOfHeader) {
    // status and reason are those of the latest status line, and a malformed one resets them to 0
    // and empty. malformed stays set once it is: in the row starting "HTtP/" the second line still
    // yields 200 and complete, so a user of reply_head has to look at malformed as well as at
    // complete.
    struct {
        std::vector<std::string> lines;
        int status;
        std::string reason;
        bool complete, malformed;
    } cases[] = {
        {{"HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n", "\r\n"}, 200, "OK", true, false},
        {{"HTTP/1.0 200   Fine  by me\n", "\n"}, 200, "Fine  by me", true, false},
        {{"HTTP/1.1 200\r\n"}, 200, "", false, false},
        {{"HTTP/1.1 200\t OK\t\r\n"}, 200, "OK\t", false, false},
        // An interim reply does not end the header; the final one does.
        {{"HTTP/1.1 100 Continue\r\n", "\r\n"}, 100, "Continue", false, false},
        {{"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n", "\r\n"}, 404, "Not Found", true,
         false},
        // Trailers after the end of the header change nothing.
        {{"HTTP/1.1 200 OK\r\n", "\r\n", "X-Trailer: 1\r\n", "HTTP/1.1 500 No\r\n"}, 200, "OK", true, false},
        // A malformed status line leaves no status, whatever came before.
        {{"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 2x0 OK\r\n"}, 0, "", false, true},
        {{"HTTP/1.1 2000 OK\r\n", "\r\n"}, 0, "", false, true},
        {{"HTTP/1.1\r\n"}, 0, "", false, true},
        {{"HTTP/1.1 20\r\n"}, 0, "", false, true},
        // A reply's first line must be a status line, or no status stands for good.
        {{"HTtP/\n", "HTTP/: 200 OK\n", "\n"}, 200, "OK", true, true},
        {{"Content-Length: 3\r\n", "\r\n"}, 0, "", false, true},
        {{"HTTP/1.1 100 Continue\r\n", "\r\n", "X: y\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"}, 200, "OK", true, true},
    };
    for (const auto& c : cases) {
        exchange::reply_head head;
        int completed = 0;
        // take_header_line returns a bool, so the sum counts how often it reported the end of a
        // final header. That must be exactly once when the row is complete, and neither an interim
        // reply's empty line nor a trailer may add to it.
        for (const auto& line : c.lines) completed += exchange::take_header_line(head, line);
        EXPECT_EQ(head.status, c.status) << c.lines[0];
        EXPECT_EQ(head.reason, c.reason) << c.lines[0];
        EXPECT_EQ(head.complete, c.complete) << c.lines[0];
        EXPECT_EQ(head.malformed, c.malformed) << c.lines[0];
        EXPECT_EQ(completed, c.complete ? 1 : 0) << c.lines[0];
    }
}

TEST(HttpWire, HugeReplyBodyIsCutAtItsCap) {
    // A server that answers with megabytes (or never ends its body) must not
    // fill the agent's memory and log: the status stands, the body is cut.
    const std::string body = "RUN" + std::string(8 << 20, '.');
    // 8388611 bytes are announced and the client keeps 65536 of them. The exchange ends there with
    // most of the body unread, which must not turn the reply into a failure.
    capture_server server({whole("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)});
    auto r = post_form(quick_client(), url_for(server.port), two_fields);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.body.size(), exchange::reply_body_cap);
    EXPECT_TRUE(r.body == body.substr(0, exchange::reply_body_cap)) << "the body's first bytes are kept";
}

TEST(HttpWire, TimeLimitBoundsEachWait) {
    using clock = std::chrono::steady_clock;
    // Silent after the request: a made-up reply after about the limit, not the server's 20 s.
    {
        // The pause is in milliseconds. The one piece is empty, so the client is left waiting for
        // its first byte.
        capture_server server({scripted_reply{{""}, 20000}});
        auto start = clock::now();
        auto r = post_form(quick_client(), url_for(server.port), two_fields);
        EXPECT_EQ(r.status, 500);
        EXPECT_FALSE(r.reason.empty());
        // Five seconds lies well above the limit of 1 s, leaving room for a busy machine, and well
        // below the server's 20 s.
        EXPECT_LT(clock::now() - start, std::chrono::seconds(5));
    }
    // Stalling in the body: the status stands, the body holds what arrived.
    {
        capture_server server({scripted_reply{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, 20000}});
        auto r = post_form(quick_client(), url_for(server.port), two_fields);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "abc");
    }
    // A status line trickling in for longer than the limit, each wait
    // shorter: no header line is whole before the limit, yet data keeps coming.
    {
        std::vector<std::string> bytes;
        // The s suffix matters: a loop over the plain literal would also send its terminating zero
        // byte.
        for (char c : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"s) bytes.emplace_back(1, c);
        // 40 pieces 100 ms apart take about 4 s. The status line alone is 17 bytes, some 1.6 s, so
        // a limit that counted whole header lines instead of arriving data would cut this reply
        // off after 1 s.
        capture_server server({scripted_reply{bytes, 100}});
        auto r = post_form(quick_client(), url_for(server.port), two_fields);
        EXPECT_EQ(r.status, 200) << r.reason;
        EXPECT_EQ(r.body, "ok");
    }
    // Trickling in for longer than the limit, each wait shorter: read to its end.
    {
        // Three pieces 700 ms apart take 1.4 s together, more than the limit of 1 s, though no
        // single pause reaches it. The limit must start again whenever data arrives.
        capture_server server(
            {scripted_reply{{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab", "cd", "ef"}, 700}});
        auto r = post_form(quick_client(), url_for(server.port), two_fields);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "abcdef");
    }
}

// Past the client's deadline a reply whose header is not complete is a
// made-up one; one whose header is complete keeps its status and the body
// received so far. Each piece comes well within the wait limit.
TEST(HttpWire, DeadlineBoundsTheWholeRequest) {
    using clock = std::chrono::steady_clock;
    // Both scripts need about 8 s, 40 pauses of 200 ms, against a deadline of 2 s. By then some 10
    // pieces have come: in the first script that is still inside the status line, in the second it
    // is the whole header and a few bytes of body.
    std::vector<std::string> header_bytes, body_bytes = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"};
    for (char c : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"s) header_bytes.emplace_back(1, c);
    for (int i = 0; i < 40; ++i) body_bytes.emplace_back("a");
    struct {
        std::string what;
        scripted_reply reply;
        int status;
        std::string reason;
    } cases[] = {
        {"header trickling", {header_bytes, 200}, 500, "Timed out: no complete reply within 2 seconds"},
        {"body trickling", {body_bytes, 200}, 200, "OK"},
    };
    for (const auto& c : cases) {
        capture_server server({c.reply});
        http_client client = quick_client();
        client.deadline = 2;
        const auto start = clock::now();
        auto r = post_form(client, url_for(server.port), two_fields);
        const auto took = clock::now() - start;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.reason, c.reason) << c.what;
        EXPECT_EQ(r.made_up, c.status == 500) << c.what;
        // The lower bound shows that the deadline ended the exchange and not an earlier failure;
        // it allows 100 ms for differences between clocks.
        EXPECT_GE(took, std::chrono::milliseconds(1900)) << c.what;
        EXPECT_LT(took, std::chrono::seconds(5)) << c.what;
        if (c.status == 200) {
            EXPECT_FALSE(r.body.empty()) << c.what;
            // The server would send 40 bytes in full, so fewer prove that the body was cut. The
            // exact number depends on timing and is left open.
            EXPECT_LT(r.body.size(), 40u) << c.what;
            EXPECT_EQ(r.body, std::string(r.body.size(), 'a')) << c.what;
        }
    }
}

TEST(HttpWire, RefusedConnectionAndForeignProxySchemes) {
    testing_support::refusing_port refused;
    auto r = post_form(quick_client(), url_for(refused.port), two_fields);
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(r.reason.empty());
    EXPECT_FALSE(exchange::delivered(r));

    capture_server proxy({simple_reply("200 OK", "")});
    const std::string port = std::to_string(proxy.port);
    // set_proxy takes both addresses without an error; the refusal comes from post_form, as a
    // made-up reply. The proxy listens on that very port, so its empty list of requests shows that
    // it was not spoken to in plain HTTP either.
    for (std::string address : {"https://127.0.0.1:" + port, *exchange::front_office_proxy("httpcache", port)}) {
        http_client c = quick_client();
        exchange::set_proxy(c, address);
        EXPECT_EQ(post_form(c, "http://127.0.0.2:80/x", two_fields).status, 500) << address;
    }
    EXPECT_TRUE(proxy.requests().empty());
}

TEST(HttpWire, NoProxyFromEnvironment) {
    capture_server server({simple_reply("200 OK", "direct")});
    capture_server env_proxy({simple_reply("200 OK", "env")});
    capture_server proxy({simple_reply("200 OK", "proxy")});
    const std::string env_address = "http://127.0.0.1:" + std::to_string(env_proxy.port);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, env_address.c_str(), 1);
    ::setenv("no_proxy", "127.0.0.2", 1);
    ::setenv("NO_PROXY", "127.0.0.2", 1);
    EXPECT_EQ(post_form(quick_client(), url_for(server.port), two_fields).body, "direct");
    http_client c = quick_client();
    exchange::set_proxy(c, "http://127.0.0.1:" + std::to_string(proxy.port));
    EXPECT_EQ(post_form(c, "http://127.0.0.2:80/x", two_fields).body, "proxy");
    // The variables belong to the process, so they must be removed before other tests run in it.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
    EXPECT_TRUE(env_proxy.requests().empty());
}

TEST(HttpWire, RedirectsFollowedForGetOnly) {
    capture_server target({simple_reply("200 OK", "done")});
    const std::string location = "http://127.0.0.1:" + std::to_string(target.port) + "/final";
    capture_server first({whole("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n")});

    auto posted = post_form(quick_client(), url_for(first.port), two_fields);
    EXPECT_EQ(posted.status, 302);
    EXPECT_EQ(posted.reason, "Found");
    // Has to be checked here, before the GET below does follow the redirect to this server.
    EXPECT_TRUE(target.requests().empty());

    auto got = exchange::http_get(quick_client(), url_for(first.port, "/start"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "done");
    // The first server has recorded the post too, so the GET is the last of its requests. The
    // followed request names the second server's port in Host, not the first one's.
    EXPECT_EQ(first.requests().back(), "GET /start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(first.port) +
                                           "\r\nConnection: close\r\nUser-Agent: Quorvel-Agent/20\r\n\r\n");
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0], "GET /final HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port) +
                                        "\r\nConnection: close\r\nUser-Agent: Quorvel-Agent/20\r\n\r\n");
}

// 302 is covered by the loop at the end. The Location is a path without a host, so the followed
// request returns to the same server and takes its second scripted reply.
TEST(HttpWire, RedirectCodesAndLimit) {
    for (int code : {301, 303, 307}) {
        capture_server server({whole("HTTP/1.1 " + std::to_string(code) + " Moved\r\nLocation: /b\r\n\r\n"),
                               simple_reply("200 OK", "b")});
        auto r = exchange::http_get(quick_client(), url_for(server.port, "/a"));
        EXPECT_EQ(r.body, "b") << code;
        ASSERT_EQ(server.requests().size(), 2u) << code;
        // 17 is the length of the expected request line with its CR LF.
        EXPECT_EQ(server.requests()[1].substr(0, 17), "GET /b HTTP/1.1\r\n") << code;
    }
    {
        // 308 is not among the codes followed, so it reaches the caller as it is, after one
        // request.
        capture_server server({whole("HTTP/1.1 308 Permanent Redirect\r\nLocation: /b\r\n\r\n")});
        EXPECT_EQ(exchange::http_get(quick_client(), url_for(server.port, "/a")).status, 308);
        EXPECT_EQ(server.requests().size(), 1u);
    }
    capture_server loop({whole("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n")});
    auto r = exchange::http_get(quick_client(), url_for(loop.port, "/a"));
    // When the limit is reached the last redirect itself is the result; no failure is made up for
    // it.
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(loop.requests().size(), 8u);  // the first request and seven followed
}

class Download : public ::testing::Test {
protected:
    testing_support::temp_dir dir;
    // Uses dir, so it must stay declared after it: members are initialized in the order of their
    // declaration.
    std::string target = dir.path + "/hdparm";
    // Names no proxy and leaves deadline_factor at 0, which means no deadline; tests that need
    // either set it on the result. The designated initializers must keep the order of the members
    // in download_args.
    exchange::download_args args(int port) {
        return {.server = "127.0.0.1", .port = std::to_string(port),
                .dl_path = "/downloads/Quorvel_Client/hdparm/hdparm", .save_to = target};
    }
};

TEST_F(Download, SavesOnlyA200) {
    capture_server server({simple_reply("200 OK", "tool bytes\x01\x02")});
    EXPECT_EQ(exchange::download_file(args(server.port)), 1);
    EXPECT_EQ(dir.read("hdparm"), "tool bytes\x01\x02");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(server.requests()[0], "GET /downloads/Quorvel_Client/hdparm/hdparm HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(server.port) +
                                        "\r\nConnection: close\r\nUser-Agent: Quorvel-Agent/20\r\n\r\n");
}

// An old file is put in place before each attempt, so the test shows that a failed download also
// removes what was there before. 204 belongs to the 2xx replies that http_get saves, yet for
// download_file nothing but 200 is a success.
TEST_F(Download, FailureLeavesNoFile) {
    struct {
        std::string status_line;
    } cases[] = {{"404 Not Found"}, {"204 No Content"}, {"500 Internal Server Error"}};
    for (const auto& c : cases) {
        dir.write("hdparm", "old tool");
        capture_server server({simple_reply(c.status_line, "body")});
        EXPECT_EQ(exchange::download_file(args(server.port)), 0) << c.status_line;
        EXPECT_EQ(dir.read("hdparm"), "<missing>") << c.status_line;
    }
    testing_support::refusing_port refused;
    dir.write("hdparm", "old tool");
    EXPECT_EQ(exchange::download_file(args(refused.port)), 0);
    EXPECT_EQ(dir.read("hdparm"), "<missing>");
}

// The counterpart of the test above: http_get leaves the file alone on a 404, so the deletion
// there is the work of download_file.
TEST_F(Download, NonSuccessLeavesFileOfPlainGetUntouched) {
    dir.write("hdparm", "old tool");
    capture_server server({simple_reply("404 Not Found", "nope")});
    auto r = exchange::http_get(quick_client(), url_for(server.port), target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "nope");
    EXPECT_EQ(dir.read("hdparm"), "old tool");
}

TEST_F(Download, ThroughTheFrontOfficesProxy) {
    capture_server proxy({simple_reply("200 OK", "via proxy")});
    // 80 is the port of the server in the URL, not a port that is dialed: the connection goes to
    // proxy_port. It is written out in the request line and in Host although it is HTTP's default.
    auto a = args(80);
    a.server = "127.0.0.2";
    a.proxy_host = "HTTP://127.0.0.1";
    a.proxy_port = std::to_string(proxy.port);
    a.proxy_user = "user";
    EXPECT_EQ(exchange::download_file(a), 1);
    EXPECT_EQ(dir.read("hdparm"), "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0],
              "GET http://127.0.0.2:80/downloads/Quorvel_Client/hdparm/hdparm HTTP/1.1\r\nHost: 127.0.0.2:80\r\n"
              "Connection: close\r\nProxy-Authorization: Basic dXNlcjo=\r\nUser-Agent: Quorvel-Agent/20\r\n\r\n");
}

TEST_F(Download, ProxyWithoutPortIsReachedOnPort80) {
    // Held by pointer because the server has to be created inside the try block and still live
    // after it. Listening on port 80 can fail, for want of the right or because the port is in
    // use; the test is then skipped, not failed.
    std::unique_ptr<capture_server> proxy;
    try {
        proxy = std::make_unique<capture_server>(std::vector<scripted_reply>{simple_reply("200 OK", "on 80")}, 80);
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "127.0.0.1:80 is taken";
    }
    auto a = args(80);
    a.server = "127.0.0.2";
    a.proxy_host = "HTTP://127.0.0.1";
    a.proxy_port = "";
    EXPECT_EQ(exchange::download_file(a), 1);
    EXPECT_EQ(dir.read("hdparm"), "on 80");
    EXPECT_EQ(proxy->requests().size(), 1u);
}

TEST_F(Download, FileThatCannotBeWrittenIsAFailure) {
    capture_server server({simple_reply("200 OK", "tool")});
    // The directory "missing" does not exist, so the file can't be created. The server's 200 must
    // not hide that from the caller.
    const std::string unwritable = dir.path + "/missing/hdparm";
    auto r = exchange::http_get(quick_client(), url_for(server.port), unwritable);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.reason, "Can't write " + unwritable + ": No such file or directory");
}

// A body past download_cap is abandoned there and the file deleted; one of
// exactly the cap is saved whole. The cap counts the bytes as they arrive,
// announced or not.
TEST_F(Download, BodyPastTheCapIsAbandoned) {
    const size_t cap = exchange::download_cap;
    auto with_length = [](size_t n) {
        return whole("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'x'));
    };
    // The last case announces no length and sends 1 MiB more than the cap, so the count of
    // received bytes is all the client can go by.
    struct {
        std::string what;
        scripted_reply reply;
        int result;
    } cases[] = {
        {"exactly the cap", with_length(cap), 1},
        {"one byte more", with_length(cap + 1), 0},
        {"no length, to the end of the connection",
         whole("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(cap + (1 << 20), 'x')), 0},
    };
    // The first case leaves its full-sized file at target, so the second also shows that an
    // earlier file does not survive an abandoned download.
    for (const auto& c : cases) {
        capture_server server({c.reply});
        EXPECT_EQ(exchange::download_file(args(server.port)), c.result) << c.what;
        struct stat st;
        if (c.result) {
            ASSERT_EQ(::stat(target.c_str(), &st), 0) << c.what;
            EXPECT_EQ(static_cast<size_t>(st.st_size), cap) << c.what;
        } else {
            EXPECT_NE(::stat(target.c_str(), &st), 0) << c.what;
        }
    }
    // download_file returns just 1 or 0, so the reply made up for the abandoned transfer is looked
    // at through http_get.
    capture_server server({with_length(cap + 1)});
    auto r = exchange::http_get(quick_client(), url_for(server.port), target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.reason, "Download larger than 33554432 bytes, abandoned");
    EXPECT_TRUE(r.made_up);
    EXPECT_EQ(dir.read("hdparm"), "<missing>");
}

TEST_F(Download, DeadlineOfEachRequest) {
    // The header never reaches its blank line. The pieces come 200 ms apart, far within
    // download_file's time limit of 10 s, so it takes the deadline of 1 times 5 s to end the
    // request while they are still arriving.
    std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-"};
    for (int i = 0; i < 40; ++i) pieces.emplace_back("L");
    capture_server server({scripted_reply{pieces, 200}});
    auto a = args(server.port);
    a.deadline_factor = 1;  // download_deadline_step seconds
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange::download_file(a), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(exchange::download_deadline_step + 3));
    EXPECT_EQ(dir.read("hdparm"), "<missing>");
}

// A stop signal ends a request within about a second, whatever it waits for,
// and stops the agent; a download's file is deleted first.
TEST_F(Download, StopSignalEndsTheTransfer) {
    struct {
        std::string what;
        scripted_reply reply;
        bool get;
    } cases[] = {
        {"silent server", {{""}, 30000}, false},
        {"body stalling", {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", ""}, 30000}, true},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        // EXPECT_EXIT runs the block in a child process, so the signal and the exit leave the test
        // program alone. The handlers are installed before the thread sends SIGTERM half a second
        // later, as the signal's default action would kill the child without the message. Should
        // the request return to its caller, exit code 3 fails the test, which wants 0.
        EXPECT_EXIT(
            {
                capture_server server({c.reply});
                base::install_stop_handlers();
                std::thread([] {
                    ::usleep(500000);
                    ::kill(::getpid(), SIGTERM);
                }).detach();
                http_client client;
                client.time_limit = 20;
                if (c.get)
                    exchange::http_get(client, url_for(server.port), target);
                else
                    post_form(client, url_for(server.port), two_fields);
                std::exit(3);
            },
            testing::ExitedWithCode(0), "Stopping on signal SIGTERM\\.\\.\\.")
            << c.what;
        // The client's time limit is 20 s and the server's pauses are 30 s, so an end within 10 s
        // can only come from the signal.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.what;
        EXPECT_EQ(dir.read("hdparm"), "<missing>") << c.what;
    }
}

// The arguments are checked in the order server, port, dl_path, save_to, and the first one missing
// is named, as the row without any shows. In the last row the empty texts count as supplied, so
// save_to is the one reported.
TEST_F(Download, MissingArguments) {
    struct {
        exchange::download_args a;
        std::string message;
    } cases[] = {
        {{.port = "80", .dl_path = "/x", .save_to = target}, "Missing 'server' parameter..."},
        {{.server = "s", .dl_path = "/x", .save_to = target}, "Missing 'port' parameter..."},
        {{}, "Missing 'server' parameter..."},
        {{.server = "s", .port = "80", .save_to = target}, "Missing 'dl_path' parameter..."},
        {{.server = "", .port = "", .dl_path = ""}, "Missing 'save_to' parameter..."},
    };
    for (const auto& c : cases) {
        try {
            exchange::download_file(c.a);
            // Unlike FAIL, this does not leave the test, so the remaining rows still run.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const base::error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

namespace {

// A source over text handing out at most 1000 bytes per read; it fails once
// fail_after bytes are out, when that is set.
struct chunked_source {
    std::string text;
    // at is the number of bytes handed out since the last rewind. The default of fail_after is
    // larger than any position in text, so such a source does not fail.
    size_t at = 0, fail_after = std::string::npos;
    exchange::value_source source;
    // The functions keep a pointer to this object, so it must not be copied or moved, and it must
    // outlive the post that reads from it. size is taken once, so text must keep its length
    // afterwards.
    explicit chunked_source(std::string t) : text(std::move(t)) {
        source.size = text.size();
        source.rewind = [this] { at = 0; };
        source.read = [this](char* buf, size_t max) -> long {
            // Tested before a read, so a read that starts below the mark may run past it: with
            // fail_after at 1048576 and reads of 1000 bytes, the one at 1048000 still succeeds and
            // the next returns -1.
            if (at >= fail_after) return -1;
            // At the end of text the remainder is 0, and so is the result, which tells the reader
            // that no more bytes follow.
            const size_t n = std::min({max, size_t(1000), text.size() - at});
            text.copy(buf, n, at);
            at += n;
            return static_cast<long>(n);
        };
    }
};

}  // namespace

// On the wire a value read while it is sent is byte for byte the value sent
// from memory; a source that fails part-way sends no complete body and is a
// failure, whatever the server answers.
TEST(HttpWire, StreamedValueOnTheWire) {
    // 3 MiB takes thousands of reads of at most 1000 bytes. The CR LF near the end is also what
    // separates lines in the form, so it must pass through as plain data.
    const std::string rows = std::string(3 << 20, 'r') + "\r\nlast";
    capture_server server({simple_reply("200 OK", ""), simple_reply("200 OK", ""), simple_reply("200 OK", "")});
    EXPECT_EQ(post_form(quick_client(), url_for(server.port), {{"company", "ACME"}, {"rows", rows, true}}).status,
              200);
    chunked_source source(rows);
    EXPECT_EQ(post_form(quick_client(), url_for(server.port), {{"company", "ACME"}, {"rows", "", true, &source.source}})
                  .status,
              200);
    ASSERT_EQ(server.requests().size(), 2u);
    const std::vector<std::string> requests = server.requests();
    EXPECT_TRUE(requests[1] == requests[0]) << "the same bytes";

    chunked_source failing(rows);
    size_t rewinds = 0;
    // Replaces the function set by the constructor, so it has to reset the position itself. The
    // first two passes yield the whole value; from the third on, reads fail once 1 MiB is out, by
    // which time the announced size can no longer be changed.
    failing.source.rewind = [&] {
        failing.at = 0;
        // The search for the boundary reads it all; the send fails part-way.
        if (++rewinds >= 3) failing.fail_after = 1 << 20;
    };
    const exchange::reply r =
        post_form(quick_client(), url_for(server.port), {{"company", "ACME"}, {"rows", "", true, &failing.source}});
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(exchange::delivered(r));
    const std::vector<std::string> after = server.requests();
    // The server may or may not have recorded the broken request, so its size is compared only
    // when it is there.
    if (after.size() == 3) EXPECT_LT(after[2].size(), requests[0].size()) << "no complete body";
}
