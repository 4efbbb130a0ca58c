// Fixture of the instant-sales upload tests: a fake host in a temporary
// directory, the integrators' process memory, and a loopback capture server
// at the server address given to the uploads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/server_address.h"
#include "config/tree.h"
#include "integrators/instant_sales_cache.h"
#include "test_support/capture_server.h"
#include "test_support/test_host.h"

namespace testing_support {

class isales_fixture : public ::testing::Test {
protected:
    temp_dir dir;
    fake_host fake{dir};
    integrators::controls memory;
    std::unique_ptr<capture_server> server;
    base::server_address address;  // the capture server's

    void SetUp() override { serve({simple_reply("200 OK", "")}); }

    // Replaces the server by one answering with replies.
    void serve(std::vector<scripted_reply> replies) {
        server.reset();
        server = std::make_unique<capture_server>(std::move(replies));
        address = {"127.0.0.1", std::to_string(server->port)};
    }

    size_t posts() const { return server->requests().size(); }

    // The value of field name in request i, as it went on the wire.
    std::string field(size_t i, const std::string& name) const {
        const std::vector<std::string> requests = server->requests();
        if (i >= requests.size()) return "<no request>";
        const std::string& request = requests[i];
        const std::string head = "name=\"" + name + "\"\r\n\r\n";
        size_t pos = request.find(head);
        if (pos == std::string::npos) return "<no field>";
        pos += head.size();
        // The upload body is the last field: it may hold anything up to the closing boundary.
        size_t stop = name == "instant_sales" ? request.rfind("\r\n--xYzZY--\r\n") : request.find("\r\n--xYzZY", pos);
        return request.substr(pos, stop - pos);
    }
    std::string sent(size_t i) const { return field(i, "instant_sales"); }

    // A front office of the given type on the directory "{temp}/pos", with
    // its identity and use_instant_sales set, and extra entries.
    config::node front_office(const std::string& type, config::map extra = {}) const {
        config::map fo = std::move(extra);
        fo["type"] = config::node(type);
        fo["dir"] = config::node(dir.path + "/pos");
        fo["use_instant_sales"] = config::node("1");
        fo["quorvel"] = config::node(config::map{{"company", config::node("ACME")},
                                                 {"store", config::node("7")},
                                                 {"login", config::node("shop")},
                                                 {"passwd", config::node("pw")},
                                                 {"host", config::node("shop.example.com")}});
        return config::node(std::move(fo));
    }
};

}  // namespace testing_support
