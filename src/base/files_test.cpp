#include "base/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/error.h"
#include "test_support/capture_server.h"
#include "test_support/test_host.h"

namespace fs = std::filesystem;

namespace {

const std::string secret_text = "root only\n";

// A test directory with a root-only file that planted links point to.
struct files_fixture {
    testing_support::temp_dir dir;
    std::string secret = dir.write("secret", secret_text, 0600);

    std::string path(const std::string& relative) const { return dir.path + "/" + relative; }
    std::string link_to_secret(const std::string& relative) const {
        ::symlink(secret.c_str(), path(relative).c_str());
        return path(relative);
    }
    std::string fifo(const std::string& relative) const {
        ::mkfifo(path(relative).c_str(), 0666);
        return path(relative);
    }
    // A listening Unix socket bound at relative; closed with the fixture's directory.
    std::string socket(const std::string& relative) {
        sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string p = path(relative);
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
        ::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return p;
    }
    bool secret_intact() const {
        struct stat st;
        return dir.read("secret") == secret_text && ::stat(secret.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    ~files_fixture() {
        if (sock >= 0) ::close(sock);
    }
    int sock = -1;
};

mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// What a reader of a file from outside gets: only a regular file opens; a
// FIFO, a socket or a device (also through a link) fails at once, never
// blocking, and with links refused a link fails whatever it points to.
TEST(OpenRegular, OnlyRegularFilesOpen) {
    files_fixture f;
    f.dir.write("plain.txt", "plain");
    ::symlink(f.path("plain.txt").c_str(), f.path("link.txt").c_str());
    ::symlink("/dev/zero", f.path("zero").c_str());
    ::symlink(f.path("missing").c_str(), f.path("dangling").c_str());
    f.dir.mkdir("folder");
    struct {
        std::string path;
        base::links links;
        int err;  // 0: opens
    } cases[] = {
        {f.path("plain.txt"), base::links::follow, 0},
        {f.path("plain.txt"), base::links::refuse, 0},
        {f.path("link.txt"), base::links::follow, 0},
        {f.path("link.txt"), base::links::refuse, ELOOP},
        {f.fifo("fifo"), base::links::follow, EINVAL},
        {f.socket("sock"), base::links::follow, EINVAL},
        {f.path("zero"), base::links::follow, EINVAL},
        {"/dev/null", base::links::follow, EINVAL},
        {f.path("folder"), base::links::follow, EISDIR},
        {f.path("missing"), base::links::follow, ENOENT},
        {f.path("dangling"), base::links::follow, ENOENT},
        {f.path("dangling"), base::links::refuse, ELOOP},
    };
    for (const auto& c : cases) {
        int err = -1;
        int fd = base::open_regular(c.path, &err, c.links);
        EXPECT_EQ(err, c.err) << c.path;
        EXPECT_EQ(fd >= 0, c.err == 0) << c.path;
        if (fd >= 0) {
            EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.path;
            ::close(fd);
        }
    }
}

TEST(ReadRegularFile, CapGivesOneLineAndNoContent) {
    files_fixture f;
    const std::string at_cap(base::whole_content_cap, 'a');
    f.dir.write("at_cap", at_cap);
    f.dir.write("past_cap", at_cap + "b");
    int err = -1;
    testing_support::stderr_capture log;
    std::optional<std::string> out = base::read_regular_file(f.path("at_cap"), base::whole_content_cap, &err);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, at_cap);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(log.text(), "");

    EXPECT_FALSE(base::read_regular_file(f.path("past_cap"), base::whole_content_cap, &err));
    EXPECT_EQ(err, EFBIG);
    EXPECT_EQ(log.text(), f.path("past_cap") + " is larger than 1048576 bytes, not read...\n");

    // Sales files have no cap.
    out = base::read_regular_file(f.path("past_cap"), base::no_cap, &err);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), base::whole_content_cap + 1);

    // A FIFO fails without a line and without waiting for a writer.
    EXPECT_FALSE(base::read_regular_file(f.fifo("fifo"), base::whole_content_cap, &err));
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(log.text(), f.path("past_cap") + " is larger than 1048576 bytes, not read...\n");
}

TEST(CreateTemporary, NewOwnerOnlyFilesWithUnpredictableNames) {
    files_fixture f;
    std::regex shape(f.path("part.") + "[A-Za-z0-9]{6}\\.tmp");
    std::string a, b;
    int err = 0;
    int fa = base::create_temporary(AT_FDCWD, f.path("part."), ".tmp", a, &err);
    int fb = base::create_temporary(AT_FDCWD, f.path("part."), ".tmp", b, &err);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_TRUE(std::regex_match(b, shape)) << b;
    EXPECT_NE(a, b);
    EXPECT_EQ(mode_of(a), 0600u);
    EXPECT_EQ(::fcntl(fa, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(fa);
    ::close(fb);

    // Relative to a directory descriptor: the name made is relative too.
    int dir = ::open(f.dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string c;
    int fc = base::create_temporary(dir, ".x.", "", c, &err);
    ASSERT_GE(fc, 0);
    EXPECT_TRUE(std::regex_match(c, std::regex("\\.x\\.[A-Za-z0-9]{6}"))) << c;
    EXPECT_TRUE(base::path_exists(f.path(c)));
    ::close(fc);
    ::close(dir);

    EXPECT_LT(base::create_temporary(AT_FDCWD, f.path("missing/part."), "", c, &err), 0);
    EXPECT_EQ(err, ENOENT);
}

// Every way a replacement's temporary name could be taken or trapped: the
// file a link points to is never written, a leftover is never reused as it
// is, and the only entries afterwards are the replaced file and what was
// planted (a link at a random name can't be hit; a fixed name is cleared).
TEST(ReplaceFile, PlantedEntriesAreNeverWrittenThrough) {
    struct {
        const char* what;
        std::string tmp;  // relative to the directory
        std::function<void(files_fixture&)> plant;
        std::vector<std::string> after;  // entries besides "secret" and "target"
    } cases[] = {
        {"random name, link at the older pid name", "target.tmp.XXXXXX",
         [](files_fixture& f) { f.link_to_secret("target.tmp." + std::to_string(::getpid())); },
         {"target.tmp." + std::to_string(::getpid())}},
        {"fixed name, link left there", "target.new", [](files_fixture& f) { f.link_to_secret("target.new"); }, {}},
        {"fixed name, leftover readable by all", "target.new",
         [](files_fixture& f) { f.dir.write("target.new", "stale stale stale", 0666); }, {}},
        {"fixed name, FIFO left there", "target.new", [](files_fixture& f) { f.fifo("target.new"); }, {}},
        {"link at the target itself", "target.tmp.XXXXXX", [](files_fixture& f) { f.link_to_secret("target"); }, {}},
    };
    for (const auto& c : cases) {
        files_fixture f;
        c.plant(f);
        base::replace_step failed;
        const int err =
            base::replace_file(f.path("target"), "new content\n", {.temporary = f.path(c.tmp), .mode = 0640}, &failed);
        EXPECT_EQ(err, 0) << c.what;
        EXPECT_EQ(failed, base::replace_step::none) << c.what;
        EXPECT_TRUE(f.secret_intact()) << c.what;
        EXPECT_FALSE(fs::is_symlink(f.path("target"))) << c.what;
        EXPECT_EQ(f.dir.read("target"), "new content\n") << c.what;
        EXPECT_EQ(mode_of(f.path("target")), 0640u) << c.what;
        std::vector<std::string> expected = c.after;
        expected.push_back("secret");
        expected.push_back("target");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(f.names(), expected) << c.what;
    }
}

TEST(ReplaceFile, FailuresLeaveThePathAndNoTemporary) {
    files_fixture f;
    const std::string target = f.dir.write("target", "old");
    // A directory at a fixed name can't be cleared.
    f.dir.mkdir("target.new");
    base::replace_step failed;
    EXPECT_EQ(base::replace_file(target, "new", {.temporary = f.path("target.new")}, &failed), EISDIR);
    EXPECT_EQ(failed, base::replace_step::create);
    EXPECT_EQ(f.dir.read("target"), "old");

    // The writer fails: nothing is renamed, the temporary is gone.
    EXPECT_EQ(base::replace_file(target, [](int) { return EIO; }, {}, &failed), EIO);
    EXPECT_EQ(failed, base::replace_step::fill);
    EXPECT_EQ(f.dir.read("target"), "old");
    EXPECT_EQ(f.names(), (std::vector<std::string>{"secret", "target", "target.new"}));

    // The throwing form names what failed.
    try {
        base::replace_file_or_throw(f.path("missing/target"), "x");
        FAIL() << "no error";
    } catch (const base::error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Can't create " + f.path("missing/target.tmp.XXXXXX") + ": No such file or directory");
    }

    // The rename fails (a file can't go over a folder): the folder stays,
    // the temporary is gone, and the throwing form names the path.
    f.dir.write("folder/inside", "kept");
    EXPECT_EQ(base::replace_file(f.path("folder"), "new", {}, &failed), EISDIR);
    EXPECT_EQ(failed, base::replace_step::fill);
    EXPECT_EQ(f.dir.read("folder/inside"), "kept");
    try {
        base::replace_file_or_throw(f.path("folder"), "x");
        FAIL() << "no error";
    } catch (const base::error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't write " + f.path("folder") + ": Is a directory");
    }
    EXPECT_EQ(f.names(), (std::vector<std::string>{"folder", "secret", "target", "target.new"}));
}

// What the writer is handed: a temporary in the target's folder under the
// name asked for, already with the final mode before any byte is written;
// afterwards only the target is left, with that mode.
TEST(ReplaceFile, TemporaryHasItsNameAndFinalModeBeforeAnyByte) {
    struct {
        const char* tmp;      // relative to the folder; "" for the default
        const char* pattern;  // the temporary's name
        mode_t mode;
    } cases[] = {
        {"", "target\\.tmp\\.[A-Za-z0-9]{6}", 0644},
        {"", "target\\.tmp\\.[A-Za-z0-9]{6}", 0600},
        {".spool_XXXXXX.tmp", "\\.spool_[A-Za-z0-9]{6}\\.tmp", 0640},
        {"target.new", "target\\.new", 04755},
    };
    for (const auto& c : cases) {
        files_fixture f;
        f.dir.write("target", "old", 0666);
        std::string name;
        mode_t seen = 0;
        const base::file_writer fill = [&](int fd) {
            char link[PATH_MAX] = {};
            const std::string proc = "/proc/self/fd/" + std::to_string(fd);
            if (::readlink(proc.c_str(), link, sizeof link - 1) > 0) name = fs::path(link).filename().string();
            struct stat st;
            if (::fstat(fd, &st) == 0) seen = st.st_mode & 07777;
            return base::write_all(fd, "new", 3);
        };
        const std::string tmp = *c.tmp ? f.path(c.tmp) : "";
        EXPECT_EQ(base::replace_file(f.path("target"), fill, {.temporary = tmp, .mode = c.mode}), 0) << c.pattern;
        EXPECT_TRUE(std::regex_match(name, std::regex(c.pattern))) << name;
        EXPECT_EQ(seen, c.mode) << c.pattern;
        EXPECT_EQ(f.dir.read("target"), "new") << c.pattern;
        EXPECT_EQ(mode_of(f.path("target")), c.mode) << c.pattern;
        EXPECT_EQ(f.names(), (std::vector<std::string>{"secret", "target"})) << c.pattern;
    }
}

// Appends and plain writes go only to a regular file at the name itself.
TEST(AppendFile, OnlyToARegularFileNeverThroughALink) {
    files_fixture f;
    f.dir.mkdir("folder");
    struct {
        std::string path;
        int err;
    } refused[] = {
        {f.link_to_secret("link"), ELOOP},
        {f.fifo("fifo"), ENXIO},  // no reader: refused at once instead of waiting for one
        {f.path("folder"), EISDIR},
        {f.path("missing/file"), ENOENT},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(base::append_file(c.path, "appended\n", 0644, true), c.err) << c.path;
        EXPECT_EQ(base::write_file(c.path, "written\n"), c.err) << c.path;
    }
    EXPECT_TRUE(f.secret_intact());

    // A FIFO with a reader is opened, and still not written to.
    int reader = ::open(f.path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(base::append_file(f.path("fifo"), "appended\n"), EINVAL);
    char buf[16];
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    ::close(reader);

    EXPECT_EQ(base::append_file(f.path("log"), "one\n", 0644, true), 0);
    EXPECT_EQ(base::append_file(f.path("log"), "two\n"), 0);
    EXPECT_EQ(f.dir.read("log"), "one\ntwo\n");
    EXPECT_EQ(mode_of(f.path("log")), 0644u);
    EXPECT_EQ(base::write_file(f.path("log"), "three\n"), 0);
    EXPECT_EQ(f.dir.read("log"), "three\n");
}

TEST(Directories, ListingHasDotsAndFailsWithErrno) {
    testing_support::temp_dir dir;
    dir.write("d/a", "");
    dir.write("d/b", "");
    int err = 0;
    auto names = base::list_directory(dir.path + "/d", &err);
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{".", "..", "a", "b"}));
    EXPECT_FALSE(base::list_directory(dir.path + "/none", &err));
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(base::list_directory(dir.path + "/d/a", &err));
    EXPECT_EQ(err, ENOTDIR);

    // Through a descriptor, which stays open and usable.
    int fd = ::open((dir.path + "/d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int pass = 0; pass < 2; ++pass) {
        auto again = base::list_directory(fd, &err);
        ASSERT_TRUE(again);
        std::sort(again->begin(), again->end());
        EXPECT_EQ(*again, *names);
    }
    ::close(fd);
}

TEST(IsTemporaryName, Table) {
    struct {
        const char* name;
        bool temporary;
    } cases[] = {
        {".spool_aB3dE9.tmp", true},  {".spool_4242123.tmp", true},  // the older form: the pid and a number
        {".spool_1.tmp", true},       {".spool_aB3dE.tmp", false},   {".spool_aB3dE9x.tmp", false},
        {".spool_aB-dE9.tmp", false}, {".spool_.tmp", false},        {".spool_notes.txt", false},
        {".spool_aB3dE9.tmpx", false}, {"x.spool_aB3dE9.tmp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(base::is_temporary_name(c.name, ".spool_", ".tmp"), c.temporary) << c.name;
}

TEST(RemoveLeftovers, OnlyRegularFilesThatMatchNeverThroughALink) {
    files_fixture f;
    f.dir.write("x.tmp.aB3dE9", "cut short");
    f.dir.write("x.tmp.4242", "cut short, older agent");
    f.dir.write("x.tmp.keep-me", "a person's file");
    f.link_to_secret("x.tmp.Ln1234");
    f.dir.mkdir("x.tmp.Dir123");
    f.fifo("x.tmp.Fifo12");
    int dir = ::open(f.dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t removed =
        base::remove_leftovers(dir, [](std::string_view name) { return base::is_temporary_name(name, "x.tmp.", ""); });
    ::close(dir);
    EXPECT_EQ(removed, 2u);
    EXPECT_EQ(f.names(), (std::vector<std::string>{"secret", "x.tmp.Dir123", "x.tmp.Fifo12", "x.tmp.Ln1234",
                                                   "x.tmp.keep-me"}));
    EXPECT_TRUE(f.secret_intact());
}

TEST(SyncDirectoryOf, TheFolderOfAPath) {
    files_fixture f;
    EXPECT_EQ(base::sync_directory_of(f.secret), 0);
    EXPECT_EQ(base::sync_directory_of(f.path("missing/file")), ENOENT);
}
