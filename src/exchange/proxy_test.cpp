#include "exchange/proxy.h"

#include "base/error.h"

#include <gtest/gtest.h>

using exchange::parse_proxy;
using exchange::agent_proxy;
using exchange::front_office_proxy;

TEST(Proxy, Forms) {
    struct {
        std::string host, port;
        std::optional<std::string> agent, front_office;
    } cases[] = {
        {"192.168.0.1", "3128", "http://192.168.0.1:3128", "http://192.168.0.1:3128"},
        {"proxy", "", "http://proxy", "http://proxy"},
        {"proxy", "0", "http://proxy", "http://proxy"},
        {"HTTP://192.168.0.1", "", "http://HTTP://192.168.0.1", "HTTP://192.168.0.1"},
        {"http://p", "81", "http://http://p:81", "http://p:81"},
        {"httpcache", "3128", "http://httpcache:3128", "httpcache:3128"},
        {"", "3128", std::nullopt, std::nullopt},
        {"0", "3128", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent_proxy(c.host, c.port), c.agent) << c.host << " / " << c.port;
        EXPECT_EQ(front_office_proxy(c.host, c.port), c.front_office) << c.host << " / " << c.port;
    }
}

TEST(Proxy, Validation) {
    for (const char* good : {"http://192.168.0.1:3128", "http://_p", "HTTP://192.168.0.1", "HTTP:x",
                             "httpcache:3128", "https://p", "ftp://p", "s+x.y-z:"})
        EXPECT_NO_THROW(exchange::validate_proxy(good)) << good;
    struct {
        std::string address, message;
    } bad[] = {
        {"192.168.0.1:3128", "Proxy must be specified as absolute URI; '192.168.0.1:3128' is not"},
        {"proxy", "Proxy must be specified as absolute URI; 'proxy' is not"},
        {"", "Proxy must be specified as absolute URI; '' is not"},
        {"http:// p", "Bad http proxy specification 'http:// p'"},
        {"http://-p:3128", "Bad http proxy specification 'http://-p:3128'"},
        {"http:p", "Bad http proxy specification 'http:p'"},
        {"https://", "Bad http proxy specification 'https://'"},
        {"http://", "Bad http proxy specification 'http://'"},
    };
    for (const auto& c : bad) {
        try {
            exchange::validate_proxy(c.address);
            ADD_FAILURE() << "no error for " << c.address;
        } catch (const base::error& e) {
            EXPECT_EQ(e.what(), c.message) << c.address;
        }
    }
}

TEST(Proxy, ParseForRequests) {
    auto upper = parse_proxy("HTTP://192.168.0.1");
    EXPECT_TRUE(upper.usable);
    EXPECT_EQ(upper.address, "http://192.168.0.1");
    EXPECT_FALSE(upper.user);

    auto info = parse_proxy("http://us%65r:p%40ss@proxy:3128/ignored");
    EXPECT_TRUE(info.usable);
    EXPECT_EQ(info.address, "http://proxy:3128");
    EXPECT_EQ(info.user, "user");
    EXPECT_EQ(info.password, "p@ss");

    auto user_only = parse_proxy("http://u@proxy");
    EXPECT_EQ(user_only.user, "u");
    EXPECT_FALSE(user_only.password);

    for (const char* unusable : {"httpcache:3128", "https://proxy:3128", "ftp://proxy", "HTTP:x"})
        EXPECT_FALSE(parse_proxy(unusable).usable) << unusable;
}
