#include "probes/machine_id.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
#include "test_support/fd_redirect.h"
#include "test_support/test_host.h"

using probes::id_variant;

namespace {

std::string show(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "<none>"; }

}  // namespace

TEST(MountDevices, Table) {
    struct {
        std::string output;
        std::vector<std::string> devices;
    } cases[] = {
        {"/dev/sda1 on / type ext4 (rw,relatime)\nproc on /proc type proc (rw)\n/dev/sdb2 on /home type xfs (rw)\n",
         {"/dev/sda1", "/dev/sdb2"}},
        // Tab ends the device; the same device twice is kept twice; a last line without line feed.
        {"/dev/sda1\ton /\n/dev/sda1 on /mnt\n/dev/sdc", {"/dev/sda1", "/dev/sda1", "/dev/sdc"}},
        // Only lines that begin with '/' count; a carriage return is whitespace.
        {" /dev/sda1 on /\ntmpfs on /tmp\n/dev/x\r\n\n", {"/dev/x"}},
        {"/dev/a;b$(touch${IFS}x)'\"|c on /\n", {"/dev/a;b$(touch${IFS}x)'\"|c"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(probes::mount_devices(c.output), c.devices) << c.output;
}

TEST(HdparmSerial, Table) {
    struct {
        std::string output;
        std::optional<std::string> serial;
    } cases[] = {
        {"\n/dev/sda:\n\n Model=WDC WD800JD-75MSA3, FwRev=10.01E04, SerialNo=WD-WMAM9ABC1234\n Config={ HardSect }\n",
         "WD-WMAM9ABC1234"},
        {" Model=X, SerialNo= \t S 1 \r\n", "S 1"},
        {" Model=X, SerialNo=   \n", ""},                    // blanks only: empty text, a value
        {"SerialNo=A\nSerialNo=B\n", "A"},                    // the first occurrence
        {"SerialNo=\tlast line without feed\f", "last line without feed"},
        {" Model=X, FwRev=1\n", std::nullopt},
        {"serialno=A\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(show(probes::hdparm_serial(c.output)), show(c.serial)) << c.output;
}

namespace {

// A host whose tools are shell scripts in the temporary directory; the fake
// hdparm appends "{its path} {its arguments}" to calls.txt and answers per
// device from a case table.
struct disk_fixture {
    testing_support::temp_dir dir;
    testing_support::fake_host fake{dir};
    std::string calls = dir.path + "/calls.txt";

    void mount_prints(const std::string& output) {
        dir.write("sys/bin/mount", "#!/bin/sh\necho mount >> " + calls + "\nprintf '%s' '" + output + "'\n", 0755);
    }
    // cases: shell case arms on "$2", e.g. "/dev/a) echo SerialNo=A;;"
    std::string hdparm(const std::string& relative, const std::string& cases) {
        return dir.write(relative,
                         "#!/bin/sh\n"
                         "echo \"$0 $1 $2\" >> " + calls + "\n"
                         "echo 'hdparm noise' >&2\n"
                         "case \"$2\" in\n" + cases + "\n*) exit 1;;\nesac\n",
                         0755);
    }
    std::string log() const { return dir.read("calls.txt"); }
};

}  // namespace

TEST(DiskSerial, FirstExitZeroDecidesAndRemovesTheTemporaryFile) {
    disk_fixture f;
    f.mount_prints("/dev/a on /\n/dev/b on /x\n/dev/c on /y\n");
    std::string tool = f.hdparm("sys/sbin/hdparm", "/dev/b) echo ' Model=M, SerialNo=SB ';;\n/dev/c) echo SerialNo=SC;;");
    std::string temp = f.dir.path + "/out/hdd.txt";
    f.dir.mkdir("out");
    EXPECT_EQ(show(probes::disk_serial(f.fake.host, f.dir.path + "/fallback", temp)), "'SB'");
    EXPECT_EQ(f.log(), "mount\n" + tool + " -i /dev/a\n" + tool + " -i /dev/b\n");
    EXPECT_FALSE(base::path_exists(temp));
}

TEST(DiskSerial, ExitZeroWithoutSerialStopsWithNoValue) {
    disk_fixture f;
    f.mount_prints("/dev/a on /\n/dev/b on /x\n");
    f.hdparm("sys/bin/hdparm", "/dev/a) echo Model=M;;\n/dev/b) echo SerialNo=SB;;");
    std::string temp = f.dir.path + "/hdd.txt";
    EXPECT_EQ(show(probes::disk_serial(f.fake.host, "/nonexistent", temp)), "<none>");
    EXPECT_EQ(f.log().find("/dev/b"), std::string::npos) << f.log();
    EXPECT_FALSE(base::path_exists(temp));
}

TEST(DiskSerial, Init2SelectsTheFixedDevicesAndFailedRunsLeaveTheFile) {
    disk_fixture f;
    f.mount_prints("/dev/a on /\n");
    f.dir.write("sys/sbin/init2", "");
    std::string tool = f.hdparm("sys/bin/hdparm", "/dev/discs/disc4/disc) echo partial; exit 2;;");
    std::string temp = f.dir.path + "/hdd.txt";
    EXPECT_EQ(show(probes::disk_serial(f.fake.host, "/nonexistent", temp)), "<none>");
    std::string expected;
    for (int i = 0; i < 5; ++i)
        expected += tool + " -i /dev/discs/disc" + std::to_string(i) + "/disc\n";
    EXPECT_EQ(f.log(), expected);
    EXPECT_EQ(f.dir.read("hdd.txt"), "partial\n");
    struct stat st;
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(DiskSerial, ToolSearchOrder) {
    disk_fixture f;
    f.mount_prints("/dev/a on /\n");
    std::string fallback = f.hdparm("fallback/hdparm", "/dev/a) echo SerialNo=FB;;");
    std::string temp = f.dir.path + "/hdd.txt";
    EXPECT_EQ(show(probes::disk_serial(f.fake.host, fallback, temp)), "'FB'");
    // "/sbin" beats the fallback, "/bin" beats both; existence alone counts.
    f.hdparm("sys/sbin/hdparm", "/dev/a) echo SerialNo=SBIN;;");
    EXPECT_EQ(show(probes::disk_serial(f.fake.host, fallback, temp)), "'SBIN'");
    f.dir.write("sys/bin/hdparm", "not runnable", 0644);
    EXPECT_EQ(show(probes::disk_serial(f.fake.host, fallback, temp)), "<none>");
}

TEST(DiskSerial, NothingRunsWithoutToolOrDevices) {
    disk_fixture f;
    f.mount_prints("/dev/a on /\n");
    std::string temp = f.dir.path + "/hdd.txt";
    EXPECT_EQ(show(probes::disk_serial(f.fake.host, f.dir.path + "/missing", temp)), "<none>");
    EXPECT_EQ(f.log(), "<missing>");

    // The fallback mount tool serves when the first is missing; no device lines: nothing queried.
    ::unlink((f.dir.path + "/sys/bin/mount").c_str());
    f.dir.write("sys/sbin/mount", "#!/bin/sh\necho 'proc on /proc type proc'\n", 0755);
    f.hdparm("sys/bin/hdparm", "*) exit 0;;");
    EXPECT_EQ(show(probes::disk_serial(f.fake.host, "/nonexistent", temp)), "<none>");
    EXPECT_EQ(f.log(), "<missing>");
    ::unlink((f.dir.path + "/sys/sbin/mount").c_str());
    EXPECT_TRUE(probes::disk_devices(f.fake.host).empty());
}

TEST(DiskSerial, DeviceIsOneArgumentAndStderrIsDiscarded) {
    disk_fixture f;
    std::string marker = f.dir.path + "/injected";
    std::string device = "/dev/a;touch${IFS}" + marker + ";$(touch${IFS}" + marker + ")";
    f.mount_prints(device + " on /\n");
    std::string tool = f.hdparm("sys/bin/hdparm", "*) echo SerialNo=\"$2\";;");
    std::string temp = f.dir.path + "/hdd.txt";

    // Catch what reaches our own standard error meanwhile.
    std::string err_path = f.dir.path + "/stderr.txt";
    std::fflush(stderr);
    int saved = ::dup(2);
    int capture = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(capture, 2);
    auto serial = probes::disk_serial(f.fake.host, "/nonexistent", temp);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(capture);

    EXPECT_EQ(show(serial), "'" + device + "'");
    EXPECT_FALSE(base::path_exists(marker));
    EXPECT_EQ(f.dir.read("stderr.txt"), "");
}

// Whatever stands at the output file's name (a link to a root-only file, a
// file of someone else's) is removed, never written through; the tool writes
// into a file of the agent's own.
TEST(DiskSerial, LinkAtTheOutputNameIsNeverWrittenThrough) {
    disk_fixture f;
    f.mount_prints("/dev/a on /\n");
    f.hdparm("sys/bin/hdparm", "*) echo SerialNo=X;;");
    const std::string secret = f.dir.write("secret", "root only\n", 0600);
    const std::string temp = f.dir.path + "/hdd.txt";
    ASSERT_EQ(::symlink(secret.c_str(), temp.c_str()), 0);
    EXPECT_EQ(show(probes::disk_serial(f.fake.host, "/nonexistent", temp)), "'X'");
    EXPECT_EQ(f.dir.read("secret"), "root only\n");
    EXPECT_FALSE(base::path_exists(temp));
}

TEST(DiskSerial, UncreatableTemporaryFileSkipsTheDevice) {
    disk_fixture f;
    f.mount_prints("/dev/a on /\n");
    f.hdparm("sys/bin/hdparm", "*) echo SerialNo=X;;");
    EXPECT_EQ(show(probes::disk_serial(f.fake.host, "/nonexistent", f.dir.path + "/no/such/dir/hdd.txt")), "<none>");
    EXPECT_EQ(f.log(), "mount\n");
}

// Tools under their limit: a run at its limit counts as failed with no
// output (the next device is tried), a list at its limit is empty, and no
// more than base::max_capture bytes of output reach the temporary file.
TEST(DiskSerial, ToolsAtTheirLimitCountAsFailed) {
    disk_fixture f;
    f.fake.host.tool_limit = 1;
    f.mount_prints("/dev/a on /\n/dev/b on /x\n/dev/c on /y\n");
    std::string temp = f.dir.path + "/hdd.txt";
    std::string tool = f.hdparm("sys/bin/hdparm",
                                "/dev/a) echo SerialNo=A; exec sleep 30;;\n"
                                "/dev/b) exec yes SerialNo=B;;\n"
                                "/dev/c) echo SerialNo=C;;");
    std::string err = f.dir.path + "/stderr.txt";
    std::optional<std::string> serial;
    {
        testing_support::fd_redirect to_err(2, err);
        serial = probes::disk_serial(f.fake.host, "/nonexistent", temp);
    }
    EXPECT_EQ(show(serial), "'C'");
    EXPECT_EQ(f.dir.read("stderr.txt"), tool + " did not end within 1 seconds, it was killed and its output ignored...\n" +
                                            tool + " did not end within 1 seconds, it was killed and its output ignored...\n");

    // Output past the cap is dropped: the serial number after 3 MB of noise is not seen.
    f.hdparm("sys/bin/hdparm", "*) head -c 3000000 /dev/zero; echo; echo SerialNo=LATE;;");
    EXPECT_EQ(show(probes::disk_serial(f.fake.host, "/nonexistent", temp)), "<none>");
    f.hdparm("sys/bin/hdparm", "*) head -c 3000000 /dev/zero; exit 1;;");
    EXPECT_EQ(show(probes::disk_serial(f.fake.host, "/nonexistent", temp)), "<none>");
    EXPECT_EQ(f.dir.read("hdd.txt"), std::string(base::max_capture, '\0')) << "the last failed run's output, capped";

    // A mount that hangs lists no device: nothing is queried.
    f.dir.write("sys/bin/mount", "#!/bin/sh\necho mount >> " + f.calls + "\nexec sleep 30\n", 0755);
    ::unlink(f.calls.c_str());
    {
        testing_support::fd_redirect to_err(2, err);
        EXPECT_EQ(show(probes::disk_serial(f.fake.host, "/nonexistent", temp)), "<none>");
    }
    EXPECT_EQ(f.log(), "mount\n");
    EXPECT_EQ(f.dir.read("stderr.txt"),
              f.dir.path + "/sys/bin/mount did not end within 1 seconds, it was killed and its output ignored...\n");
}

TEST(HarddriveId, AgentPrefersMacsStatusReadsTheDisk) {
    disk_fixture f;
    f.mount_prints("/dev/a on /\n");
    auto& dirs = f.fake.dirs;
    std::string root_tool = f.hdparm("root/bin/hdparm", "/dev/a) echo SerialNo=ROOT;;");
    std::string start_tool = f.hdparm("start/hdparm", "/dev/a) echo SerialNo=START;;");

    // Two cards (one repeated as an alias) and a tunnel.
    f.dir.write("sys/sbin/ifconfig",
                "#!/bin/sh\necho 'eth0 HWaddr 00:0C:29:3A:4B:5C'\necho 'lo   Link encap:Local Loopback'\n"
                "echo 'eth1 HWaddr 00:0c:29:3a:4b:5d'\n",
                0755);
    EXPECT_EQ(show(probes::harddrive_id(f.fake.host, dirs, id_variant::agent)), "'00-0C-29-3A-4B-5C00-0c-29-3a-4b-5d'");
    EXPECT_EQ(f.log(), "<missing>");

    EXPECT_EQ(show(probes::harddrive_id(f.fake.host, dirs, id_variant::status)), "'START'");
    EXPECT_EQ(f.log(), "mount\n" + start_tool + " -i /dev/a\n");

    // Only loopback and a tunnel: the agent variant falls back to the disk.
    ::unlink(f.calls.c_str());
    f.dir.write("sys/sbin/ifconfig",
                "#!/bin/sh\necho 'lo   Link encap:Local Loopback'\n"
                "echo 'tun0 Link encap:UNSPEC  HWaddr 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00'\n",
                0755);
    EXPECT_EQ(show(probes::harddrive_id(f.fake.host, dirs, id_variant::agent)), "'ROOT'");
    EXPECT_EQ(f.log(), "mount\n" + root_tool + " -i /dev/a\n");
}
