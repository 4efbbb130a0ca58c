#include "test_support/capture_server.h"

#include "base/files.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

namespace {

// With want_port 0 the kernel picks a free port, and getsockname reads its number back into port.
// The socket is bound but not yet listening, and the caller must close it.
int bound_socket(int& port, int want_port = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // A fixed port may still have connections of an earlier test in TIME_WAIT.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(want_port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Waits up to ms for fd to be readable; false on timeout.
bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        // A hang-up or a socket error also makes r positive, so callers learn of it from the read
        // that follows.
        return r > 0;
    }
}

// Content-Length of a request header, 0 when there is none.
size_t content_length(const std::string& header) {
    size_t pos = 0;
    // Each CR LF found starts a new line to compare, so the request line itself is skipped. In
    // "POST / HTTP/1.1\r\nContent-Length: 5" the break is at 15, the name is compared from 17 and
    // strtoul skips the blank and gives 5.
    while ((pos = header.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (::strncasecmp(header.c_str() + pos, "Content-Length:", 15) == 0)
            return std::strtoul(header.c_str() + pos + 15, nullptr, 10);
    }
    return 0;
}

}  // namespace

scripted_reply whole(std::string bytes) { return scripted_reply{{std::move(bytes)}, 0}; }

scripted_reply simple_reply(const std::string& status_line, const std::string& body) {
    return whole("HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

capture_server::capture_server(std::vector<scripted_reply> replies, int want_port) : replies_(std::move(replies)) {
    listen_fd = bound_socket(port, want_port);
    if (::listen(listen_fd, 16) < 0) throw std::runtime_error("listen failed");
    if (::pipe2(stop_pipe, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
    // Started last, because serve() uses the listening socket and the pipe at once. Clients can
    // connect as soon as the constructor returns: the kernel queues them until the thread accepts.
    thread_ = std::thread([this] { serve(); });
}

// The byte in the pipe wakes the poll in serve(), which has no timeout. The descriptors are closed
// only after the join, while no thread can be using them. A reply under way is finished first, so
// its pauses delay the destructor.
capture_server::~capture_server() {
    (void)!::write(stop_pipe[1], "x", 1);
    thread_.join();
    ::close(listen_fd);
    ::close(stop_pipe[0]);
    ::close(stop_pipe[1]);
}

std::vector<std::string> capture_server::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void capture_server::serve() {
    for (size_t index = 0;; ++index) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) {
            // Cancels the loop's ++index, so only accepted connections use up a reply. At index 0
            // the unsigned value wraps round and the increment brings it back to 0.
            --index;
            continue;
        }
        // Checked before accept, so a stop wins over a connection that is ready at the same time.
        if (p[1].revents) return;
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            --index;
            continue;
        }
        answer(fd, index);
        ::close(fd);
    }
}

void capture_server::answer(int fd, size_t index) {
    std::string request;
    char buf[65536];
    size_t header_end = std::string::npos;
    size_t wanted = 0;
    // A broken test must not hang the server: give up after five seconds of silence.
    while (header_end == std::string::npos || request.size() < header_end + wanted) {
        if (!wait_readable(fd, 5000)) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
        if (header_end == std::string::npos) {
            size_t end = request.find("\r\n\r\n");
            if (end != std::string::npos) {
                // With the empty line found at 40 and a Content-Length of 5, header_end is 44 and
                // reading goes on until 49 bytes are there.
                header_end = end + 4;
                wanted = content_length(request.substr(0, header_end));
            }
        }
    }
    {
        // Stored before any reply byte is sent, so a client that has its answer will find its
        // request in requests(). A request cut short by a hang-up or by silence is stored as far
        // as it came.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    if (replies_.empty()) return;
    // With two replies, connections 0 and 1 get their own and connection 5 gets the second again.
    const scripted_reply& reply = replies_[std::min(index, replies_.size() - 1)];
    for (size_t i = 0; i < reply.pieces.size(); ++i) {
        if (base::write_all(fd, reply.pieces[i].data(), reply.pieces[i].size())) return;
        bool last = i + 1 == reply.pieces.size();
        if (reply.pause_ms > 0 && (!last || reply.pieces.size() == 1)) {
            // Between pieces, or after a single piece (a stall): wait for the
            // pause to pass or for the client to hang up.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.pause_ms);
            // Bytes the client sends during the pause are read and dropped, and the time left is
            // worked out afresh so that they don't lengthen it. A read of 0 or less ends the reply
            // at once.
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                if (wait_readable(fd, static_cast<int>(left.count()))) {
                    if (::read(fd, buf, sizeof buf) <= 0) return;
                }
            }
        }
    }
}

refusing_port::refusing_port() { fd = bound_socket(port); }
refusing_port::~refusing_port() { ::close(fd); }

dropping_port::dropping_port() {
    fd = bound_socket(port);
    // This client connection is never accepted and stays open as long as the record, which keeps
    // the queue full.
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A backlog of 0 holds one finished connection.
    if (::listen(fd, 0) < 0 || filler < 0 || ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        throw std::runtime_error("can't fill the queue of a dropping port");
}

dropping_port::~dropping_port() {
    ::close(filler);
    ::close(fd);
}

stderr_capture::stderr_capture() {
    char tmpl[] = "/tmp/qvlog.XXXXXX";
    int fd = ::mkostemp(tmpl, O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("mkostemp failed");
    path_ = tmpl;
    // Pushes out text buffered before the capture, so that it goes to the old descriptor and not
    // into the file.
    std::fflush(stderr);
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(fd, 2);
    ::close(fd);
}

stderr_capture::~stderr_capture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::unlink(path_.c_str());
}

std::string stderr_capture::text() const {
    std::fflush(stderr);
    return base::read_file(path_).value_or("");
}

}  // namespace testing_support
