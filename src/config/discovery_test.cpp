/*
 * Checks name resolution, the writing of the settings file and its loading into the environment,
 * using a temporary directory and a fake host. The service domain is often a single number, so
 * that a three-part company completes a dotted address and no DNS answer is needed. Several write
 * tests compare the trace or the file as whole strings, so a changed message or line order fails
 * them. The read tests change the real environment of the test process.
 */
#include "config/discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "test_support/test_host.h"

using config::list;
using config::map;
using config::node;

namespace {

// An empty argument leaves its key out altogether, so office("", "") has an empty quorvel map
// rather than empty texts.
node office(const std::string& company, const std::string& host) {
    map q;
    if (!company.empty()) q["company"] = node(company);
    if (!host.empty()) q["host"] = node(host);
    return node(map{{"active", node("1")}, {"quorvel", node(q)}});
}

node config_with(node offices, map tray = {}) {
    return node(map{{"tray_application", node(std::move(tray))}, {"frontoffices", node(map{{"frontoffice", offices}})}});
}

// The marker text tells a variable that is missing from one that is set to nothing, such as QVT_C
// below.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

// Gives 0 when stat fails, so a missing file can't match an expected 0600.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Names with blanks are refused by the system resolver itself, without any
// DNS query leaving the machine.
const char* const unresolvable = "not a host";

}  // namespace

TEST(Resolve, NumericFormsWithoutLookup) {
    struct {
        std::string name, address;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5"}, {"10.1", "10.0.0.1"},     {"10.1.2", "10.1.0.2"},
        {"167772161", "10.0.0.1"}, {"0x7f.1", "127.0.0.1"}, {"012.0.0.010", "10.0.0.8"},
        {"localhost", "127.0.0.1"},  // the hosts file answers
        {"", ""},                    {unresolvable, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(config::resolve(c.name), c.address) << c.name;
}

namespace {

// Members are built in declaration order and lean on earlier ones: fake needs dir, settings needs
// fake, head needs settings. Reordering them would read members not yet constructed.
struct discovery_fixture {
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    std::string settings = fake.dirs.bin("client_config.sh");
    std::string head = "### WILL TRY TO WRITE CONFIG FILE (" + settings + ")\n";

    std::string trace() const { return dir.read("root/log_network.txt"); }
    // Removes the trace of an earlier run first, because lines are appended; a test that runs
    // twice then sees only the second run's lines.
    void run(const node& tree) {
        ::unlink(fake.dirs.network_trace().c_str());
        config::write_client_config_file(tree, fake.host, fake.dirs);
    }
};

const std::string nothing = "### NOTHING RESOLVED, CHECK DNS!!... !!!!! ERROR !!!!!\n";
const std::string custom = "### USING custom_dns FLAG...\n";

std::string five_lines(const std::string& address, const std::string& password) {
    return "QUOR_RSYNC_SERVER=" + address + "\nQUOR_RSYNC_PORT=80\nRSYNC_PASSWORD=" + password +
           "\nQUORVEL_SERVER=" + address + "\nQUORVEL_SERVER_PORT=80\n";
}

}  // namespace

// Each row gives a tree, the trace after the common first line and the address expected. An empty
// address means that the file must not exist, which can be checked because each row gets a new
// fixture.
TEST(WriteClientConfigFile, NamesTraceAndResult) {
    struct {
        const char* what;
        node tree;
        std::string trace;    // after the first line
        std::string address;  // "" when nothing is written
    } cases[] = {
        // The service domain is "7" here, so "{company}.{domain}" is numeric and needs no DNS.
        {"company and domain", config_with(office("10.0.0", "")), "### WILL TRY TO RESOLVE - 10.0.0.7\n### GOT: 10.0.0.7\n",
         "10.0.0.7"},
        {"list of front offices", config_with(node(list{office("10.9.0", "x"), office("10.8.0", "")})),
         "### WILL TRY TO RESOLVE - 10.9.0.7\n### GOT: 10.9.0.7\n", "10.9.0.7"},
        {"custom_dns short numeric host", config_with(office("acme", "10.1"), map{{"custom_dns", node("1")}}),
         custom + "### WILL TRY TO RESOLVE - 10.1\n### GOT: 10.0.0.1\n", "10.0.0.1"},
        {"custom_dns host from the hosts file", config_with(office("acme", "localhost"), map{{"custom_dns", node(map{})}}),
         custom + "### WILL TRY TO RESOLVE - localhost\n### GOT: 127.0.0.1\n", "127.0.0.1"},
        {"custom_dns 0 is not set", config_with(office("10.0.0", "10.5.5.5"), map{{"custom_dns", node("0")}}),
         "### WILL TRY TO RESOLVE - 10.0.0.7\n### GOT: 10.0.0.7\n", "10.0.0.7"},
        {"custom_dns host but no company", config_with(office("", "10.0.0.5"), map{{"custom_dns", node("1")}}),
         custom + nothing, ""},
        {"custom_dns company but no host", config_with(office("acme", ""), map{{"custom_dns", node("1")}}),
         custom + "### WILL TRY TO RESOLVE - \n" + nothing, ""},
        {"company 0 is not set", config_with(office("0", "10.0.0.5")), nothing, ""},
        {"only the second has a company", config_with(node(list{office("", ""), office("10.0.0", "")})), nothing, ""},
        {"no front offices", node(map{{"tray_application", node(map{})}}), nothing, ""},
        {"name does not resolve", config_with(office(unresolvable, "")),
         "### WILL TRY TO RESOLVE - not a host.7\n" + nothing, ""},
    };
    // The rows without a usable company stop before any resolving, hence no RESOLVE line; the row
    // with a company but no host gets that line with an empty name.
    for (const auto& c : cases) {
        discovery_fixture f;
        f.fake.host.service_domain = "7";
        f.run(c.tree);
        EXPECT_EQ(f.trace(), f.head + c.trace) << c.what;
        if (c.address.empty()) {
            EXPECT_FALSE(base::path_exists(f.settings)) << c.what;
        } else {
            EXPECT_EQ(f.dir.read("root/bin/client_config.sh"), five_lines(c.address, "")) << c.what;
        }
    }
}

TEST(WriteClientConfigFile, CompanyDotServiceDomain) {
    discovery_fixture f;
    f.fake.host.service_domain = "example.test";
    // Blanks make the name invalid, so the resolver refuses it without a query.
    f.run(config_with(office("no such company", "")));
    EXPECT_EQ(f.trace(), f.head + "### WILL TRY TO RESOLVE - no such company.example.test\n" + nothing);
}

// The old file has mode 0644 and the leftover asks for 0666, so the expected 0600 can come from
// neither. Text of either one left in the result would break the comparison too.
TEST(WriteClientConfigFile, OwnerOnlyFileWithPasswordReplacedWhole) {
    discovery_fixture f;
    f.fake.host.service_domain = "1";
    f.dir.write("root/bin/client_config.sh", "OLD=1\n", 0644);
    // A companion left over from an earlier run, readable by everybody.
    f.dir.write("root/bin/client_config.sh.new", "stale stale stale stale stale\n", 0666);
    f.run(config_with(office("10.0.2", ""), map{{"rsync_passwd", node("s3cr=t")}}));
    EXPECT_EQ(f.dir.read("root/bin/client_config.sh"), five_lines("10.0.2.1", "s3cr=t"));
    EXPECT_EQ(mode_of(f.settings), 0600u);
    EXPECT_FALSE(base::path_exists(f.settings + ".new"));

    // A failed discovery keeps the last good file.
    f.run(config_with(office("", "")));
    EXPECT_EQ(f.dir.read("root/bin/client_config.sh"), five_lines("10.0.2.1", "s3cr=t"));
}

// A link planted at the companion's name is removed, never written through.
TEST(WriteClientConfigFile, LinkAtTheCompanionIsNeverWrittenThrough) {
    discovery_fixture f;
    f.fake.host.service_domain = "1";
    const std::string secret = f.dir.write("secret", "root only\n", 0600);
    ASSERT_EQ(::symlink(secret.c_str(), (f.settings + ".new").c_str()), 0);
    f.run(config_with(office("10.0.2", "")));
    EXPECT_EQ(f.dir.read("root/bin/client_config.sh"), five_lines("10.0.2.1", ""));
    EXPECT_EQ(mode_of(f.settings), 0600u);
    EXPECT_EQ(f.dir.read("secret"), "root only\n");
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_FALSE(base::path_exists(f.settings + ".new"));
}

// A directory at the temporary name can't be removed like a leftover file, so creating the
// companion fails. The trace still ends with the address found, because the failure comes after
// that line, and the old settings stay.
TEST(WriteClientConfigFile, UncreatableCompanionIsFatal) {
    discovery_fixture f;
    f.fake.host.service_domain = "1";
    f.dir.write("root/bin/client_config.sh", "OLD=1\n", 0600);
    f.dir.mkdir("root/bin/client_config.sh.new");
    try {
        f.run(config_with(office("10.0.2", "")));
        FAIL() << "no error";
    } catch (const base::error& e) {
        EXPECT_EQ(std::string(e.what()), "error - Is a directory\n");
    }
    EXPECT_EQ(f.trace(), f.head + "### WILL TRY TO RESOLVE - 10.0.2.1\n### GOT: 10.0.2.1\n");
    EXPECT_EQ(f.dir.read("root/bin/client_config.sh"), "OLD=1\n");
}

// With a directory in the trace's place no line can be appended, yet the settings file must come
// out complete.
TEST(WriteClientConfigFile, TraceThatCannotBeOpenedLosesItsLines) {
    discovery_fixture f;
    f.fake.host.service_domain = "1";
    f.dir.mkdir("root/log_network.txt");
    config::write_client_config_file(config_with(office("10.0.2", "")), f.fake.host, f.fake.dirs);
    EXPECT_EQ(f.dir.read("root/bin/client_config.sh"), five_lines("10.0.2.1", ""));
}

// A text where a map is expected makes the lookup fail, and the function lets that exception
// through instead of treating the tree as one without offices.
TEST(WriteClientConfigFile, ShapeFaultEscapes) {
    discovery_fixture f;
    node tree(map{{"frontoffices", node("only text")}});
    EXPECT_THROW(f.run(tree), config::shape_fault);
}

// QVT_B keeps the second '=' in its value, QVT_F loses both carriage returns, and QVT_LAST ends as
// "xy" because the file has no final line feed.
TEST(ReadConfigFile, LinesToEnvironment) {
    testing_support::temp_dir dir;
    // Cleared so that a value inherited by the test process can't pass for one read from the file.
    for (const char* v : {"QVT_A", "QVT_B", "QVT_C", "QVT_D", "QVT_E", "QVT_F", "QVT_G", "QVT_LAST", "QUORVEL_SERVER"})
        ::unsetenv(v);
    ::setenv("QVT_KEPT", "before", 1);
    ::setenv("QUORVEL_SERVER_PORT", "8080", 1);
    std::string path = dir.write("client_config.sh",
                                 "set QUORVEL_SERVER=10.2.3.4\n"
                                 "QVT_A=1\r\n"
                                 "QVT_B=a=b\n"
                                 "QVT_C=\n"
                                 "#QVT_D=commented\n"
                                 "\n"
                                 "=nokey\n"
                                 "QVT_E no equals sign\n"
                                 "QVT_F=x\ry\r\n"
                                 "QVT_G=padded \n"
                                 "QVT_LAST=xyz");
    const base::server_address address = config::read_config_file(path);
    // The server as set by the file, the port as the environment kept it.
    EXPECT_EQ(address.server, "10.2.3.4");
    EXPECT_EQ(address.port, "8080");
    ::unsetenv("QUORVEL_SERVER_PORT");
    struct {
        const char* name;
        std::string value;
    } expected[] = {
        {"QUORVEL_SERVER", "10.2.3.4"}, {"QVT_A", "1"}, {"QVT_B", "a=b"},     {"QVT_C", ""},
        {"QVT_D", "<unset>"},           {"QVT_F", "xy"}, {"QVT_G", "padded "}, {"QVT_LAST", "xy"},
        {"QVT_KEPT", "before"},
    };
    // QVT_KEPT isn't in the file at all: loading adds and replaces variables but clears none.
    for (const auto& e : expected) EXPECT_EQ(env(e.name), e.value) << e.name;
}

// The expected text has no line feed at the end, unlike the error of write_client_config_file.
TEST(ReadConfigFile, MissingFileFails) {
    testing_support::temp_dir dir;
    std::string path = dir.path + "/bin/client_config.sh";
    try {
        config::read_config_file(path);
        FAIL() << "no error";
    } catch (const base::error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't open " + path + ": No such file or directory");
    }
}

// Joins both halves: what the writer produced is parsed back, and each of the five variables must
// hold the written value. Port 80 also has to replace whatever the environment held before.
TEST(Discovery, WrittenFileReadsBack) {
    discovery_fixture f;
    f.fake.host.service_domain = "3";
    f.run(config_with(office("10.0.0", ""), map{{"rsync_passwd", node("pw")}}));
    const base::server_address address = config::read_config_file(f.settings);
    EXPECT_EQ(address.server, "10.0.0.3");
    EXPECT_EQ(address.port, "80");
    EXPECT_EQ(env("QUORVEL_SERVER"), "10.0.0.3");
    EXPECT_EQ(env("QUORVEL_SERVER_PORT"), "80");
    EXPECT_EQ(env("QUOR_RSYNC_SERVER"), "10.0.0.3");
    EXPECT_EQ(env("QUOR_RSYNC_PORT"), "80");
    EXPECT_EQ(env("RSYNC_PASSWORD"), "pw");
}
