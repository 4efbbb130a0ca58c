// A loopback peer for wire tests: accepts connections on 127.0.0.1, records
// the raw bytes of each request and answers with scripted bytes. It can stand
// for the agent's server or for a proxy (the request line then holds the
// absolute URL).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct scripted_reply {
    // Sent in order; between two pieces, or after a single piece, the server
    // waits pause_ms (ending the wait early when the client hangs up). After
    // the last piece it closes the connection.
    std::vector<std::string> pieces;
    int pause_ms = 0;
};

// A reply sent whole.
scripted_reply whole(std::string bytes);
// "HTTP/1.1 {status_line}" CR LF, Content-Length, empty line, body.
scripted_reply simple_reply(const std::string& status_line, const std::string& body);

struct capture_server {
    // Connection i gets replies[i], or the last one once they are used up.
    // Listens on port want_port, or on a free one when 0; throws
    // std::runtime_error when that port can't be had.
    explicit capture_server(std::vector<scripted_reply> replies, int want_port = 0);
    ~capture_server();
    capture_server(const capture_server&) = delete;
    capture_server& operator=(const capture_server&) = delete;

    int port = 0;

    // The raw bytes of every request read so far, one per connection. A
    // request is read up to the end of its header and its Content-Length.
    std::vector<std::string> requests() const;

private:
    void serve();
    void answer(int fd, size_t index);

    int listen_fd = -1;
    int stop_pipe[2] = {-1, -1};
    std::vector<scripted_reply> replies_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A loopback port where connections are refused: bound, never listening.
struct refusing_port {
    refusing_port();
    ~refusing_port();
    refusing_port(const refusing_port&) = delete;
    refusing_port& operator=(const refusing_port&) = delete;
    int port = 0;
    int fd = -1;
};

// A loopback port where connection attempts get no answer, as behind a
// firewall that drops packets: its queue of connections is kept full (one
// made and never accepted), so the kernel drops every later SYN and a
// connect waits until it gives up.
struct dropping_port {
    dropping_port();
    ~dropping_port();
    dropping_port(const dropping_port&) = delete;
    dropping_port& operator=(const dropping_port&) = delete;
    int port = 0;
    int fd = -1;
    int filler = -1;
};

// Sends the process's fd 2 (the agent log) to a file until stopped or
// destroyed; text() returns what was written.
struct stderr_capture {
    stderr_capture();
    ~stderr_capture();
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;
    std::string text() const;

private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace testing_support
