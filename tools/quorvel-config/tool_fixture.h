// What the tool's tests share: a fake machine in a temporary directory whose
// key comes from a fake ifconfig, and a way to run a command and keep its
// output and status.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "config_tool.h"
#include "test_support/test_host.h"

namespace config_tool_test {

// The key of the fake machine: the MAC string of its one interface.
inline const std::string machine_mac = "00-0C-29-3A-4B-5C";

struct fixture {
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    config_tool::machine m{fake.host, fake.dirs};

    // The fake machine has one network card; ifconfig also writes a line to
    // its error output, which must not reach the terminal.
    fixture() { set_ifconfig("eth0      Link encap:Ethernet  HWaddr 00:0C:29:3A:4B:5C  \n"); }

    void set_ifconfig(const std::string& output) const {
        dir.write("sys/sbin/ifconfig", "#!/bin/sh\necho ifconfig noise >&2\nprintf '%s' '" + output + "'\n", 0755);
    }

    std::string config(const std::string& xml) const { return dir.write("root/etc/config.xml", xml); }

    struct result {
        int status;
        std::string out, err;
    };
    result run(const std::vector<std::string>& args) const {
        std::ostringstream out, err;
        int status = config_tool::run(args, m, out, err);
        return {status, out.str(), err.str()};
    }
};

}  // namespace config_tool_test
