/*
 * Posts uploads to a local test server and compares what arrives, byte for byte where the form
 * matters, with what the front office's configuration should give. The fixture supplies the
 * server, its address, ready front offices and access to the recorded posts. Some tests change one
 * part of the configuration and look at the request or at the error thrown; others script the
 * server's reply and look at the returned bool. The last test inspects the client settings alone,
 * with no server.
 */
#include "integrators/instant_sales_post.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/error.h"
#include "config/xml/xml_reader.h"
#include "test_support/isales_fixture.h"

using namespace integrators;
using testing_support::simple_reply;

namespace {

// The multipart body our client writes for these fields (boundary xYzZY).
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    // Values are pasted in raw, so a comparison with this text also shows a changed line ending or
    // a re-encoded byte. The closing boundary differs from the others by its two trailing dashes.
    std::string body;
    for (const auto& [name, value] : fields)
        body += "--xYzZY\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return body + "--xYzZY--\r\n";
}

// The + 2 keeps the line feed pair of the last header, so a search for a whole "Name: value\r\n"
// line works for that one too.
std::string header_of(const std::string& request) { return request.substr(0, request.find("\r\n\r\n") + 2); }
// The + 4 steps over the blank line that ends the headers; what follows is the body alone.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

class PostSales : public testing_support::isales_fixture {
protected:
    // Goes through the real XML reader, so the map entries have the shape that the reader gives
    // them instead of one built by hand.
    config::node xml_front_office(const std::string& inner) {
        return config::read_document("<frontoffice type=\"QV::Client::Tabelon\">"
                                     "<quorvel company=\"ACME\" store=\"7\" login=\"shop\" passwd=\"pw\" "
                                     "host=\"shop.example.com\"/>" +
                                         inner + "</frontoffice>",
                                     config::plain_options());
    }
};

}  // namespace

TEST_F(PostSales, NineFieldsInOrder) {
    config::node fo = front_office("QV::Client::Tabelon");
    // Given as UTF-8, where "é" is the two bytes C3 A9. In the expected "Q2Fm6Q==", "Q2Fm" stands
    // for "Caf" and "6Q==" for the single byte E9.
    fo.as_map()["quorvel"].as_map()["extra_id"] = config::node("Caf\xc3\xa9");
    // The body mixes a bare line feed, a CRLF and a lone E9, which is not valid UTF-8; all must
    // arrive unchanged.
    EXPECT_TRUE(post_sales_instant_data(fake.host, address, fo, "instant_sales", "HEADERS\n1\r\n\xe9"));
    ASSERT_EQ(posts(), 1u);
    const std::string request = server->requests()[0];
    // The Host header comes from quorvel/host, although the connection goes to the test server's
    // address.
    EXPECT_TRUE(header_of(request).starts_with("POST /cgi-bin/control_executions.cgi HTTP/1.1\r\n"
                                               "Host: shop.example.com\r\n"))
        << request;
    // Comparing the whole body also catches a field out of order and an extra one.
    EXPECT_EQ(body_of(request), form({{"company", "ACME"},
                                      {"store", "7"},
                                      {"login", "shop"},
                                      {"passwd", "pw"},
                                      {"host", "shop.example.com"},
                                      {"fo_type", "QV::Client::Tabelon"},
                                      {"extra_id", "Q2Fm6Q==\n"},                 // Latin-1 bytes of Café
                                      {"map_sale_locals", "JFZBUjEgPSBbXTsK\n"},  // "$VAR1 = [];\n"
                                      {"instant_sales", "HEADERS\n1\r\n\xe9"}}));
}

TEST_F(PostSales, AbsentKeysAreEmptyAndLongExtraIdIsCutAt76) {
    std::string extra_id;
    // Sixty bytes make 80 Base64 characters: 57 bytes fill the first line of 76, and the last
    // three, "789", give "Nzg5" on a second line.
    for (int i = 0; i < 6; ++i) extra_id += "0123456789";
    config::node fo(config::map{{"quorvel", config::map{{"extra_id", extra_id}}}});
    post_sales_instant_data(fake.host, address, fo, "instant_sales", "#f#");
    ASSERT_EQ(posts(), 1u);
    const std::string request = server->requests()[0];
    EXPECT_NE(header_of(request).find("Host: 127.0.0.1:" + std::to_string(server->port) + "\r\n"), std::string::npos)
        << "no host key: the URL's host and port";
    EXPECT_EQ(body_of(request),
              form({{"company", ""},
                    {"store", ""},
                    {"login", ""},
                    {"passwd", ""},
                    {"host", ""},
                    {"fo_type", ""},
                    {"extra_id", "MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2\nNzg5\n"},
                    {"map_sale_locals", "JFZBUjEgPSBbXTsK\n"},
                    {"instant_sales", "#f#"}}));
}

// No element and an empty one both give an empty list, and a single entry has the same outer list
// as two. Entries folded by id count as one map, so that list has one element, with the ids as its
// keys.
TEST_F(PostSales, MapEntriesAsAListOfMaps) {
    struct {
        std::string inner, dump;
    } cases[] = {
        {"", "$VAR1 = [];\n"},
        {"<map_sale_locals/>", "$VAR1 = [];\n"},
        {"<map_sale_locals><map local=\"1\" sale=\"A\"/></map_sale_locals>",
         "$VAR1 = [\n          {\n            'local' => '1',\n            'sale' => 'A'\n          }\n        ];\n"},
        {"<map_sale_locals><map local=\"1\" sale=\"A\"/><map local=\"2\" sale=\"B\"/></map_sale_locals>",
         "$VAR1 = [\n          {\n            'local' => '1',\n            'sale' => 'A'\n          },\n"
         "          {\n            'local' => '2',\n            'sale' => 'B'\n          }\n        ];\n"},
        // Entries that all carry an id arrive folded into one map keyed by it.
        {"<map_sale_locals><map id=\"x\" local=\"1\"/><map id=\"y\" local=\"2\"/></map_sale_locals>",
         "$VAR1 = [\n          {\n            'x' => {\n                     'local' => '1'\n                   },\n"
         "            'y' => {\n                     'local' => '2'\n                   }\n          }\n        ];\n"},
    };
    // Counts posts across the cases, since the server keeps recording; it must advance once for
    // each post.
    size_t i = 0;
    for (const auto& c : cases) {
        // The dump is checked by itself first, then as it arrives in the form, which tells a wrong
        // dump from wrong encoding.
        EXPECT_EQ(textual_dump(map_sale_locals_entries(xml_front_office(c.inner))), c.dump) << "xml: " << c.inner;
        post_sales_instant_data(fake.host, address, xml_front_office(c.inner), "instant_sales", "");
        EXPECT_EQ(field(i++, "map_sale_locals"), base::base64_encode_lines(c.dump)) << "xml: " << c.inner;
    }
}

// Each case puts one bad value into an otherwise usable front office and expects its exact
// message. The errors come from different stages, from building the fields to setting up the
// proxy, and none may let a request out.
TEST_F(PostSales, FieldsOrSetupThatFailSendNothing) {
    using config::map;
    using config::node;
    // The proxy user case names the test server itself as proxy, so a request sent in spite of the
    // bad user name would be counted at the end.
    const std::string port = std::to_string(server->port);
    struct {
        const char* what;
        map extra;
        map quorvel;
        std::string message;
    } cases[] = {
        {"locals text", {{"map_sale_locals", node("x")}}, {}, "map_sale_locals is not a map"},
        {"locals list", {{"map_sale_locals", node(config::list{node(map{})})}}, {}, "map_sale_locals is not a map"},
        {"map text", {{"map_sale_locals", node(map{{"map", node("x")}})}}, {}, "map_sale_locals/map is a text"},
        {"extra_id euro", {}, {{"extra_id", node("\xe2\x82\xac")}}, "extra_id holds a character above U+00FF"},
        {"company euro", {}, {{"company", node("\xe2\x82\xac")}},
         "Field 'company' holds a character that ISO-8859-1 can't carry"},
        {"bad proxy", {}, {{"proxy_host", node("http:x")}}, "Bad http proxy specification 'http:x'"},
        {"proxy user", {}, {{"proxy_host", node("127.0.0.1")}, {"proxy_port", node(port)}, {"proxy_user", node("a:b")}},
         "Basic authorization user name can't contain ':'"},
    };
    for (const auto& c : cases) {
        config::node fo = front_office("QV::Client::Tabelon", c.extra);
        // The extra entries went in at the top level; these go inside the quorvel map, replacing
        // keys of the same name.
        for (const auto& [k, v] : c.quorvel) fo.as_map()["quorvel"].as_map()[k] = v;
        try {
            post_sales_instant_data(fake.host, address, fo, "instant_sales", "body");
            ADD_FAILURE() << c.what << ": no error";
        } catch (const base::error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
    }
    // Checked once for all cases, as the count only has to stay at zero throughout.
    EXPECT_EQ(posts(), 0u);
}

// The reason phrase is compared exactly, so "Ok" and "OK" with a trailing space both fail despite
// status 200. A redirect is a refusal too.
TEST_F(PostSales, AcceptedOnlyOn200AndExactlyOK) {
    struct {
        testing_support::scripted_reply reply;
        bool accepted;
    } cases[] = {{simple_reply("200 OK", ""), true},
                 {simple_reply("200 Ok", ""), false},
                 {simple_reply("200 OK ", ""), false},
                 {simple_reply("500 Internal Server Error", ""), false},
                 {simple_reply("302 Found", ""), false},
                 // A header cut short, and no status line: no answer at all.
                 {testing_support::whole("HTTP/1.1 200 OK\r\nContent-Le"), false},
                 {testing_support::whole("HTtP/\nHTTP/: 200 OK\n"), false}};
    for (const auto& c : cases) {
        serve({c.reply});
        // A broken or missing answer must come back as false and not as an exception, so there is
        // no try block here.
        EXPECT_EQ(post_sales_instant_data(fake.host, address, front_office("QV::Client::Pennick"), "instant_sales",
                                          "#f#Z1\n"),
                  c.accepted)
            << c.reply.pieces[0];
    }
    testing_support::refusing_port refusing;
    // Changed only after the loop, whose cases need the scripted server. A refused connection is
    // also a plain false.
    address.port = std::to_string(refusing.port);
    EXPECT_FALSE(
        post_sales_instant_data(fake.host, address, front_office("QV::Client::Pennick"), "instant_sales", "#f#Z1\n"));
}

TEST_F(PostSales, ThroughTheFrontOfficesProxy) {
    // This address is not meant to be reached: the test server plays the proxy, and the address
    // shows up only in the request line.
    address = {"10.0.0.1", "80"};
    config::node fo = front_office("QV::Client::Tabelon");
    // A reference into fo, so the assignments below change the front office itself.
    config::map& q = fo.as_map()["quorvel"].as_map();
    // The scheme in capitals must be accepted as well.
    q["proxy_host"] = config::node("HTTP://127.0.0.1");
    q["proxy_port"] = config::node(std::to_string(server->port));
    // There is no proxy_passwd, so the credentials are "u:" with nothing after the colon, which is
    // "dTo=" in Base64.
    q["proxy_user"] = config::node("u");
    EXPECT_TRUE(post_sales_instant_data(fake.host, address, fo, "instant_sales", "#f#Z1\n"));
    ASSERT_EQ(posts(), 1u);
    const std::string header = header_of(server->requests()[0]);
    // Through a proxy the request line carries the full URL, port 80 included, while the Host
    // header still follows quorvel/host.
    EXPECT_TRUE(header.starts_with("POST http://10.0.0.1:80/cgi-bin/control_executions.cgi HTTP/1.1\r\n"
                                   "Host: shop.example.com\r\n"))
        << header;
    EXPECT_NE(header.find("Proxy-Authorization: Basic dTo=\r\n"), std::string::npos) << header;
}

TEST(InstantSalesClient, FiveSecondsOneMinuteAndTheFrontOfficesProxy) {
    // A proxy_port of "0" counts as no port, so the proxy URL expected below has none.
    config::node fo(config::map{{"quorvel", config::map{{"proxy_host", "proxy.lan"}, {"proxy_port", "0"}}}});
    exchange::http_client c = instant_sales_client(fo, 12);
    EXPECT_EQ(c.time_limit, 5);
    EXPECT_EQ(c.deadline, 60);
    EXPECT_EQ(c.proxy, "http://proxy.lan");
    EXPECT_FALSE(c.host_override.has_value());
    // With no proxy_host at all the proxy stays unset; it does not become an empty URL.
    EXPECT_FALSE(instant_sales_client(config::node(config::map{}), 12).proxy.has_value());
}
