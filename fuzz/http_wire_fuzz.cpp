// The reply handling of post_form over a real loopback connection: a server
// thread answers each request with the input's bytes and closes, so libcurl
// splits and decodes them (status line, headers, chunked and compressed
// codings) and our callbacks see what they see in the field. Only
// 127.0.0.1 is ever dialled: post_form follows no redirect and uses no proxy.
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "exchange/http.h"
#include "fuzz_support.h"

namespace {

struct loopback_server {
    int listener = -1;
    int port = 0;
    std::mutex lock;
    std::string reply;  // what the next connection gets

    loopback_server() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    // Reads the whole request (header and Content-Length bytes of body), so
    // that closing never resets a request still being sent.
    static void read_request(int fd) {
        std::string request;
        char buf[4096];
        size_t need = std::string::npos;
        while (need == std::string::npos || request.size() < need) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            request.append(buf, static_cast<size_t>(n));
            size_t end = request.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                size_t at = request.find("Content-Length: ");
                size_t body = at == std::string::npos || at > end ? 0 : std::stoul(request.substr(at + 16));
                need = end + 4 + body;
            }
        }
    }

    void serve() {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            read_request(fd);
            std::string bytes;
            {
                std::lock_guard<std::mutex> hold(lock);
                bytes = reply;
            }
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static loopback_server server;
    {
        std::lock_guard<std::mutex> hold(server.lock);
        server.reply.assign(reinterpret_cast<const char*>(data), size);
    }
    exchange::http_client client;
    client.time_limit = 5;
    exchange::reply r = exchange::post_form(client, "http://127.0.0.1:" + std::to_string(server.port) + "/cgi-bin/x",
                                            {{"aux_str", "TEMP=1|21.5"}});
    const std::string_view input = fuzz::as_text(data, size);
    fuzz::expect(r.status >= 0 && r.status <= 999, "a status has at most three digits", std::to_string(r.status));
    fuzz::expect(!r.made_up || r.status == 500, "a made-up reply has status 500", std::to_string(r.status));
    if (exchange::accepted(r))
        fuzz::expect(input.starts_with("HTTP/"), "only a reply with a status line is accepted");
    // A header ends with an empty line; a connection closed before it brings no reply.
    if (exchange::delivered(r))
        fuzz::expect(input.find("\n\r\n") != std::string_view::npos || input.find("\n\n") != std::string_view::npos,
                     "only a reply whose header ended is delivered");
    return 0;
}
