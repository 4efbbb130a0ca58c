#include "probes/network.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/stop.h"
#include "test_support/capture_server.h"
#include "test_support/test_host.h"

namespace {

using probes::network_inventory;

std::string describe(const network_inventory& inv) {
    std::string out;
    for (const auto& [k, e] : inv) out += std::to_string(k) + "=" + e.description + "/" + e.mac + " ";
    return out;
}

const char* const classic_output =
    "eth0      Link encap:Ethernet  HWaddr 00:0C:29:3A:4B:5C  \n"
    "          inet addr:192.168.1.10  Bcast:192.168.1.255  Mask:255.255.255.0\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
    "\n"
    "lo        Link encap:Local Loopback  \n"
    "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
    "\n"
    "tun0      Link encap:UNSPEC  HWaddr 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00  \n"
    "          inet addr:10.8.0.6  P-t-P:10.8.0.5  Mask:255.255.255.255\n"
    "\n";

const char* const newer_output =
    "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
    "        inet 192.168.1.10  netmask 255.255.255.0  broadcast 192.168.1.255\n"
    "        ether 00:0c:29:3a:4b:5c  txqueuelen 1000  (Ethernet)\n"
    "\n"
    "lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n"
    "        inet 127.0.0.1  netmask 255.0.0.0\n";

std::string eleven_interfaces() {
    std::string out;
    for (int i = 1; i <= 11; ++i) {
        char line[80];
        std::snprintf(line, sizeof line, "eth%d      Link encap:Ethernet  HWaddr 00:00:00:00:00:%02d\n   detail\n", i, i);
        out += line;
    }
    return out;
}

}  // namespace

TEST(NetworkDecode, Table) {
    struct {
        std::string output;
        network_inventory expected;
        std::string list;
    } cases[] = {
        // eth0, lo, tunnel with sixteen groups: keys 1 and 3, the tunnel all zero.
        {classic_output,
         {{1, {"00-0C-29-3A-4B-5C", "eth0"}}, {3, {"00-00-00-00-00-00", "tun0"}}},
         "00-0C-29-3A-4B-5C"},
        // The newer format keeps the address on an indented line: nothing.
        {newer_output, {}, ""},
        {"", {}, ""},
        // An alias repeats its parent's address; lower case stays.
        {"eth0 Link encap:Ethernet HWaddr 00:0c:29:3a:4b:5c\neth0:1 Link encap:Ethernet HWaddr 00:0c:29:3a:4b:5c\n",
         {{1, {"00-0c-29-3a-4b-5c", "eth0"}}, {2, {"00-0c-29-3a-4b-5c", "eth0:1"}}},
         "00-0c-29-3a-4b-5c,00-0c-29-3a-4b-5c"},
        // Two addresses on one header line: the right-most wins.
        {"eth0 HWaddr 11:11:11:11:11:11 and 22:22:22:22:22:22 end\n", {{1, {"22-22-22-22-22-22", "eth0"}}},
         "22-22-22-22-22-22"},
        // Mixed separators, groups of any characters, tab after the name, no final line feed.
        {"wl0\tx 0a|bB-zz:Z.:--:|: y", {{1, {"0a-bB-zz-Z.----|:", "wl0"}}}, "0a-bB-zz-Z.----|:"},
        // A header without whitespace counts but yields nothing; indented
        // (space, tab, CR, form feed) lines are details.
        {"noblank\n\tz 00:11:22:33:44:55\n\rz 00:11:22:33:44:55\n\fz 00:11:22:33:44:55\n"
         "eth1 HWaddr 00:11:22:33:44:55\r\n",
         {{2, {"00-11-22-33-44-55", "eth1"}}},
         "00-11-22-33-44-55"},
        // One-character groups make no address; the name itself is not searched.
        {"00:11:22:33:44:55 x\neth0 HWaddr 0:1:2:3:4:5:6:7\n", {}, ""},
        // A group is any two characters, a blank included.
        {"eth0 HWaddr 0:11:22:33:44:55\n", {{1, {" 0-11-22-33-44-55", "eth0"}}}, " 0-11-22-33-44-55"},
        // Only the all-zero address is left out of the list.
        {"a HWaddr 00:00:00:00:00:00\nb HWaddr 00:00:00:00:00:01\n",
         {{1, {"00-00-00-00-00-00", "a"}}, {2, {"00-00-00-00-00-01", "b"}}},
         "00-00-00-00-00-01"},
    };
    for (const auto& c : cases) {
        auto inv = probes::network_decode(c.output);
        EXPECT_EQ(describe(inv), describe(c.expected)) << c.output;
        EXPECT_EQ(probes::mac_list(inv), c.list) << c.output;
        auto str = probes::mac_string(inv);
        if (c.list.empty()) {
            EXPECT_FALSE(str.has_value()) << c.output;
        } else {
            std::string joined = c.list;
            std::erase(joined, ',');
            EXPECT_EQ(str.value_or("<none>"), joined) << c.output;
        }
    }
}

TEST(NetworkDecode, CountersSortAsText) {
    auto inv = probes::network_decode(eleven_interfaces());
    ASSERT_EQ(inv.size(), 11u);
    std::vector<std::string> expected;
    for (int i : {1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9}) {
        char mac[20];
        std::snprintf(mac, sizeof mac, "00-00-00-00-00-%02d", i);
        expected.push_back(mac);
    }
    EXPECT_EQ(probes::mac_sequence(inv), expected);
    EXPECT_EQ(probes::mac_string(inv).value_or("").size(), 11u * 17);
}

TEST(NetworkDecode, RunsTheFirstToolThatExists) {
    testing_support::temp_dir dir;
    testing_support::fake_host fake(dir);
    auto& paths = fake.host.ifconfig_paths;
    // Neither exists: empty.
    EXPECT_TRUE(probes::network_decode(fake.host).empty());

    dir.write("sys/bin/ifconfig", "#!/bin/sh\necho 'eth9 HWaddr 99:99:99:99:99:99'\necho noise >&2\nexit 3\n", 0755);
    EXPECT_EQ(probes::mac_list(probes::network_decode(fake.host)), "99-99-99-99-99-99") << paths[1];

    // The first path wins as soon as it exists, even when it can't be run.
    dir.write("sys/sbin/ifconfig", "not a program\n", 0644);
    EXPECT_TRUE(probes::network_decode(fake.host).empty());
    dir.write("sys/sbin/ifconfig", "#!/bin/sh\necho 'eth1 HWaddr 11:11:11:11:11:11'\n", 0755);
    EXPECT_EQ(probes::mac_list(probes::network_decode(fake.host)), "11-11-11-11-11-11");
}

namespace {

// A TCP listener on 127.0.0.1 with a port of the system's choice.
struct listener {
    int fd = -1;
    int port = 0;
    explicit listener(const char* address = "127.0.0.1", int want_port = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(want_port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) std::abort();
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~listener() { ::close(fd); }
    // Connections made so far (each accepted and closed).
    int accepted() {
        int n = 0;
        for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
        return n;
    }
};

int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

// Names with blanks are refused by the system resolver itself (they are not
// valid host names), so they fail to resolve without any DNS query leaving
// the machine.
const char* const unresolvable = "not a host name";

TEST(NetDetect, ProbesInOrderAndStopsAtTheFirstConnection) {
    testing_support::temp_dir dir;
    testing_support::fake_host fake(dir);
    listener l;
    ::fcntl(l.fd, F_SETFL, O_NONBLOCK);
    fake.host.probe_port = l.port;
    struct {
        std::vector<std::string> names;
        int result;
        int connections;
    } cases[] = {
        {{"127.0.0.1", "127.0.0.1", "127.0.0.1"}, 1, 1},
        // The first does not resolve, the second connects, the third is never tried.
        {{unresolvable, "127.0.0.1", "127.0.0.1"}, 1, 1},
        // Refused on 127.0.0.2 (the listener is bound to 127.0.0.1 only), then the hosts file's localhost.
        {{"127.0.0.2", unresolvable, "localhost"}, 1, 1},
        {{"127.0.0.2", unresolvable, unresolvable}, 0, 0},
        {{unresolvable, unresolvable, unresolvable}, 0, 0},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        fake.host.probe_hosts = c.names;
        std::string tag = c.names.empty() ? "none" : c.names[0] + "," + c.names.back();
        EXPECT_EQ(probes::net_detect(fake.host), c.result) << tag;
        EXPECT_EQ(l.accepted(), c.connections) << tag;
    }
}

TEST(NetDetect, RefusedEverywhereIsZero) {
    testing_support::temp_dir dir;
    testing_support::fake_host fake(dir);
    fake.host.probe_port = closed_port();
    fake.host.probe_hosts = {"127.0.0.1", "localhost", "127.0.0.1"};
    EXPECT_EQ(probes::net_detect(fake.host), 0);
}

// A name whose connection attempt gets no answer (a firewall dropping the
// packets) is given up at the connect limit, and the next name is tried.
TEST(NetDetect, DroppedAttemptEndsAtTheConnectLimit) {
    using clock = std::chrono::steady_clock;
    testing_support::temp_dir dir;
    testing_support::fake_host fake(dir);
    testing_support::dropping_port dropped;  // 127.0.0.1
    listener open("127.0.0.2", dropped.port);
    fake.host.probe_port = dropped.port;
    fake.host.probe_connect_limit = 1;
    struct {
        std::vector<std::string> names;
        int result;
        int dropped;  // attempts waited out
    } cases[] = {
        {{"127.0.0.1", "127.0.0.2"}, 1, 1},
        {{"127.0.0.1", "127.0.0.1", "127.0.0.1"}, 0, 3},
    };
    for (const auto& c : cases) {
        fake.host.probe_hosts = c.names;
        const auto start = clock::now();
        EXPECT_EQ(probes::net_detect(fake.host), c.result) << c.names.back();
        const auto took = clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(c.dropped * 1000 - 50)) << c.names.back();
        EXPECT_LT(took, std::chrono::seconds(c.dropped + 3)) << c.names.back();
    }
}

TEST(NetDetectDeathTest, StopSignalEndsTheAttempt) {
    testing_support::temp_dir dir;
    testing_support::fake_host fake(dir);
    testing_support::dropping_port dropped;
    fake.host.probe_hosts = {"127.0.0.1"};
    fake.host.probe_port = dropped.port;
    fake.host.probe_connect_limit = 60;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            base::install_stop_handlers();
            std::thread([] {
                ::usleep(300000);
                ::kill(::getpid(), SIGTERM);
            }).detach();
            probes::net_detect(fake.host);
            std::exit(3);
        },
        testing::ExitedWithCode(0), "Stopping on signal SIGTERM\\.\\.\\.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
