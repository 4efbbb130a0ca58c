/*
 * Tests how a digest file is parsed and how a missing hdparm is fetched, checked and installed. A
 * fake host in a temporary directory stands in for the machine, and a download function that
 * records its requests and writes a chosen text takes the place of the network. Most cases go
 * through probes::Common, where an HDD_ID item shows that the fetched tool was installed and could
 * be run. The digest file under the root directory decides whether a download is kept, so a test
 * sets it before its first call.
 */
#include "probes/disk_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sys/stat.h>

#include "base/codec.h"
#include "base/error.h"
#include "base/files.h"
#include "test_support/fd_redirect.h"
#include "test_support/test_host.h"

namespace {

std::string show(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "<none>"; }

const std::string digest_of_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

}  // namespace

TEST(ExpectedDigest, Table) {
    std::string upper = digest_of_abc;
    // std::toupper is undefined for negative values other than EOF, hence the cast through
    // unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct {
        std::string content;
        std::optional<std::string> digest;
    } cases[] = {
        {digest_of_abc + "  hdparm\n", digest_of_abc},
        {digest_of_abc + " *hdparm\n", digest_of_abc},
        {digest_of_abc + "\thdparm", digest_of_abc},
        {digest_of_abc, digest_of_abc},
        {digest_of_abc + "\n", digest_of_abc},
        {digest_of_abc + "\r\n", digest_of_abc},
        {upper + "  hdparm\n", digest_of_abc},
        {digest_of_abc.substr(1) + "  hdparm\n", std::nullopt},  // 63 digits
        {digest_of_abc + "0  hdparm\n", std::nullopt},           // 65 digits
        {digest_of_abc + "x\n", std::nullopt},
        {" " + digest_of_abc + "\n", std::nullopt},
        {"g" + digest_of_abc.substr(1) + "\n", std::nullopt},
        {"\n" + digest_of_abc + "\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(show(probes::expected_digest(c.content)), show(c.digest)) << c.content;
}

namespace {

// A fetched tool that answers the serial number query; the machine has no
// disk tool of its own but one disk in its mount table.
const std::string tool_script = "#!/bin/sh\necho ' Model=M, SerialNo=FETCHED'\n";

// The order of the members matters: fake is built from dir, so dir must come first. The function
// made by download() keeps a pointer to the fixture, which must therefore outlive it and stay
// where it is.
struct fetch_fixture {
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    probes::status_settings settings;
    std::vector<probes::download_request> requests;
    std::string served = tool_script;  // what the server delivers; empty: a 404
    base::server_address server{"127.0.0.1", "80"};

    // Without a device in mount's output the disk tool would never be run, and HDD_ID would be
    // missing even after a good download.
    fetch_fixture() { dir.write("sys/bin/mount", "#!/bin/sh\necho '/dev/sda on /'\n", 0755); }

    probes::download_function download() {
        return [this](const probes::download_request& r) {
            requests.push_back(r);
            // Written without execute permission, so a runnable tool in the start directory shows
            // that installing set the mode.
            if (!served.empty()) base::write_file(r.save_to, served, 0644);
        };
    }
    // Takes the digest of any text, not necessarily the served one; a test makes a mismatch by
    // passing something else.
    void expect_digest(const std::string& content) {
        dir.write("root/etc/hdparm.sha256", base::sha256_hex(content) + "  hdparm\n");
    }
    // requests is never cleared, so its size counts the downloads of all calls made on one
    // fixture.
    std::string common() { return probes::Common(fake.host, fake.dirs, settings, server, download()); }
    bool tool_installed() const { return base::path_exists(fake.dirs.start + "/hdparm"); }
    // Any temporary download file in the start directory.
    bool temp_left() const {
        // The name ends in random characters, so only its fixed prefix can be looked for.
        for (const auto& e : std::filesystem::directory_iterator(fake.dirs.start))
            if (e.path().filename().string().starts_with(".hdparm.download")) return true;
        return false;
    }
};

}  // namespace

TEST(FetchDiskTool, VerifiedToolIsInstalledAndUsed) {
    fetch_fixture f;
    f.expect_digest(tool_script);
    f.settings.proxy_host = "proxy.lan";
    f.settings.proxy_port = "3128";
    f.settings.proxy_user = "u";
    f.settings.proxy_passwd = "p";
    // The script ignores its arguments; the rest of its line after "SerialNo=" becomes the HDD_ID
    // item.
    EXPECT_EQ(f.common(), "HDD_ID=FETCHED");

    // ASSERT rather than EXPECT, because requests[0] must exist for the lines below.
    ASSERT_EQ(f.requests.size(), 1u);
    const auto& r = f.requests[0];
    EXPECT_EQ(show(r.server), "'127.0.0.1'");
    EXPECT_EQ(show(r.port), "'80'");
    EXPECT_EQ(show(r.proxy_host), "'proxy.lan'");
    EXPECT_EQ(show(r.proxy_port), "'3128'");
    EXPECT_EQ(show(r.proxy_user), "'u'");
    EXPECT_EQ(show(r.proxy_pass), "'p'");
    EXPECT_EQ(r.dl_path, "/downloads/Quorvel_Client/hdparm/hdparm");
    // A new file with an unpredictable name, never one that could be waiting.
    EXPECT_TRUE(std::regex_match(r.save_to, std::regex(f.fake.dirs.start + "/\\.hdparm\\.download\\.[A-Za-z0-9]{6}")))
        << r.save_to;

    struct stat st;
    ASSERT_EQ(::stat((f.fake.dirs.start + "/hdparm").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: 0755, although the download was
    // written with 0644.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(f.dir.read("start/hdparm"), tool_script);
    EXPECT_FALSE(f.temp_left());

    // Now it exists: no second download.
    EXPECT_EQ(f.common(), "HDD_ID=FETCHED");
    EXPECT_EQ(f.requests.size(), 1u);
}

TEST(FetchDiskTool, MismatchOrNoDigestDeletesTheDownload) {
    fetch_fixture f;
    // The server still delivers tool_script, so the download succeeds and only the digest
    // comparison can refuse it.
    f.expect_digest("what the installation expects\n");
    EXPECT_EQ(f.common(), "");
    EXPECT_FALSE(f.tool_installed());
    EXPECT_FALSE(f.temp_left());
    // The tool stays missing, so the next call fetches again.
    EXPECT_EQ(f.common(), "");
    EXPECT_EQ(f.requests.size(), 2u);

    ::unlink((f.fake.dirs.root + "/etc/hdparm.sha256").c_str());
    // A missing digest file counts like a wrong one: the tool is refused.
    EXPECT_EQ(f.common(), "");
    EXPECT_FALSE(f.tool_installed());
    EXPECT_FALSE(f.temp_left());

    f.dir.write("root/etc/hdparm.sha256", "not a digest\n");
    EXPECT_EQ(f.common(), "");
    EXPECT_FALSE(f.tool_installed());
    // Four calls, four requests: two with the wrong digest, one without a digest file and one with
    // an unusable one. The digest's state doesn't keep the download itself from being tried.
    EXPECT_EQ(f.requests.size(), 4u);
}

TEST(FetchDiskTool, FailedDownloadLeavesNoTool) {
    fetch_fixture f;
    // The digest fits the real tool, so the tool can be missing only because nothing was
    // delivered.
    f.expect_digest(tool_script);
    f.served = "";  // the server answers 404: download_file writes nothing
    EXPECT_EQ(f.common(), "");
    EXPECT_FALSE(f.tool_installed());
    EXPECT_FALSE(f.temp_left());
    EXPECT_EQ(f.requests.size(), 1u);
}

TEST(FetchDiskTool, RaisedErrorIsLoggedAndTheStringStillBuilt) {
    fetch_fixture f;
    // This digest matches the text the failing download leaves behind. The file would pass the
    // check, so it is the raised error alone that must keep it from being installed.
    f.expect_digest("partial");
    // Leaves the request's server without a value, which makes the download function below throw
    // after it has written its file.
    f.server.server.reset();
    f.settings.temperature_tabelon = true;
    // The two bytes "ab" appear in the expected string as "YWI=", their Base64 form.
    f.settings.temperature_tabelon_file = f.dir.write("pos/temp.dat", "ab");
    std::string aux;
    {
        testing_support::fd_redirect to_log(2, f.dir.path + "/log_tray.txt");
        aux = probes::Common(f.fake.host, f.fake.dirs, f.settings, f.server, [](const probes::download_request& r) {
            base::write_file(r.save_to, "partial", 0644);  // even a file left behind is not kept
            if (!r.server) throw base::error("Missing 'server' parameter...");
        });
    }
    // The hand-over file already consumed is not lost with the failed fetch.
    EXPECT_EQ(aux, "TEMP_TABELON=YWI=@");
    EXPECT_FALSE(base::path_exists(f.dir.path + "/pos/temp.dat"));
    EXPECT_EQ(f.dir.read("log_tray.txt"), "Can't fetch the disk tool: Missing 'server' parameter...\n");
    EXPECT_FALSE(f.tool_installed());
    EXPECT_FALSE(f.temp_left());
}

TEST(FetchDiskTool, AnyExistingToolPreventsTheDownload) {
    // Each path gets a fresh fixture, so that it is the only tool present when the fetch is
    // decided.
    for (const char* existing : {"sys/bin/hdparm", "sys/sbin/hdparm", "start/hdparm"}) {
        fetch_fixture f;
        f.dir.write(existing, "", 0644);  // existence alone counts
        // Called directly, not through common(): the empty file can't report a serial number, and
        // only the absence of a request matters here.
        probes::fetch_disk_tool(f.fake.host, f.fake.dirs, f.settings, f.server, f.download());
        EXPECT_TRUE(f.requests.empty()) << existing;
    }
}
