#include "config/protected_load.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
#include "config/cipher.h"
#include "config/load.h"
#include "test_support/fd_redirect.h"
#include "test_support/test_host.h"

using config::map;
using config::node;

namespace {

const std::string key = "00-0C-29-3A-4B-5C";
const std::string other_key = "00-0C-29-3A-4B-6C";  // differs within the first sixteen

// Two attributes on separate lines, in double quotes, and the marker.
const std::string marked_document =
    "<config>\n"
    "  <tray_application visible=\"0\"\r\n"
    "      refresh_rate_new=\"300\"/>\n"
    "  <frontoffices>\n"
    "    <frontoffice type=\"QV::Client::Tabelon\" active=\"1\">\n"
    "      <quorvel company=\"acme\" store=\"s1\"/>\n"
    "    </frontoffice>\n"
    "  </frontoffices>\n"
    "</config>\n";

const std::string marked_normalised =
    "<config>  <tray_application visible=\"0\"       refresh_rate_new=\"300\" />  <frontoffices>"
    "    <frontoffice type=\"QV::Client::Tabelon\"  active=\"1\" >      <quorvel company=\"acme\"  store=\"s1\" />"
    "    </frontoffice>  </frontoffices></config>";

// What the protected option set makes of it: a single frontoffice stays a map.
const node marked_tree(map{
    {"tray_application", node(map{{"visible", node("0")}, {"refresh_rate_new", node("300")}})},
    {"frontoffices",
     node(map{{"frontoffice", node(map{{"type", node("QV::Client::Tabelon")},
                                       {"active", node("1")},
                                       {"quorvel", node(map{{"company", node("acme")}, {"store", node("s1")}})}})}})},
});

struct load_outcome {
    std::optional<node> tree;
    std::string error;
};

load_outcome load(const std::string& path, std::optional<std::string> k, int* calls = nullptr) {
    load_outcome out;
    try {
        out.tree = config::load_configuration(path, [&] {
            if (calls) ++*calls;
            return k;
        });
    } catch (const base::error& e) {
        out.error = e.what();
    }
    return out;
}

std::string decipher_file(const std::string& path, const std::string& k) {
    const std::string content = base::read_file(path).value_or("");
    return config::elijah_decipher(content, config::elijah_init(k));
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string child_config() {
    return base::run_program("/bin/sh", {"sh", "-c", "printf '%s' \"$CONFIG\""}, {.capture_stdout = true}).output;
}

}  // namespace

TEST(NormaliseDeciphered, Table) {
    struct {
        std::string in, out;
    } cases[] = {
        {"a\r\nb\nc\r", "abc"},
        {"<x a=\"1\"\nb=\"2\"/>", "<x a=\"1\" b=\"2\" />"},
        // Single quotes get no blank: the two attributes run together.
        {"<x a='1'\nb='2'/>", "<x a='1'b='2'/>"},
        {"<t>k=\"v\"w</t>", "<t>k=\"v\" w</t>"},
        {"a=\"\"b", "a=\"\" b"},
        {"a=\"x\"=\"y\"z", "a=\"x\" =\"y\" z"},
        {"a = \"x\"b", "a = \"x\"b"},
        {"a=\"never closed", "a=\"never closed"},
        {"a=\"x\" then b=\"unclosed", "a=\"x\"  then b=\"unclosed"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(config::normalise_deciphered(c.in), c.out) << c.in;
}

TEST(ProtectInPlace, EnciphersKeepingOwnerAndModeAndLeavesNoTemporaryFile) {
    testing_support::temp_dir dir;
    std::string path = dir.write("etc/config.xml", marked_document, 0640);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    }
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    std::string cipher = config::protect_in_place(key, path);
    EXPECT_EQ(dir.read("etc/config.xml"), cipher);
    EXPECT_EQ(cipher.size(), marked_document.size() + 4);
    EXPECT_EQ(decipher_file(path, key), marked_document);
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(entries(dir.path + "/etc"), std::vector<std::string>{"config.xml"});

    // A second encipherment draws another salt: other bytes, same text.
    std::string again = config::protect_in_place(key, path);
    EXPECT_EQ(config::elijah_decipher(again, config::elijah_init(key)), cipher);
}

TEST(ProtectInPlace, SymbolicLinkTargetIsEnciphered) {
    testing_support::temp_dir dir;
    std::string real = dir.write("real/config.xml", marked_document, 0600);
    dir.mkdir("etc");
    std::string link = dir.path + "/etc/config.xml";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    config::protect_in_place(key, link);
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(decipher_file(real, key), marked_document);
    EXPECT_EQ(entries(dir.path + "/real"), std::vector<std::string>{"config.xml"});
}

TEST(ProtectInPlace, Failures) {
    testing_support::temp_dir dir;
    std::string path = dir.path + "/etc/config.xml";
    auto error_of = [&](const std::optional<std::string>& k) {
        try {
            config::protect_in_place(k, path);
        } catch (const base::error& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    EXPECT_EQ(error_of(key), "Can't open " + path + ": No such file or directory\n");

    dir.write("etc/config.xml", marked_document);
    EXPECT_EQ(error_of("WD-WMAM9ABC"), "\n");
    EXPECT_EQ(error_of(std::nullopt), "\n");
    EXPECT_EQ(dir.read("etc/config.xml"), marked_document);

    // No temporary name can be made beside a file whose name is already
    // nearly as long as a name may be: nothing can be written.
    const std::string long_name = "etc/" + std::string(246, 'c') + ".xml";
    path = dir.write(long_name, marked_document);
    EXPECT_EQ(error_of(key), "Can't write to " + path + ": File name too long\n");
    EXPECT_EQ(dir.read(long_name), marked_document);
}

// A link planted at a name like the temporary file's (the one older agents
// used, made from the process id) is neither followed nor removed: the
// temporary file is new, and the file a link points to stays as it was.
TEST(ProtectInPlace, PlantedLinkAtATemporaryNameIsNeverWrittenThrough) {
    testing_support::temp_dir dir;
    const std::string path = dir.write("etc/config.xml", marked_document, 0666);
    const std::string secret = dir.write("secret", "root only\n", 0600);
    const std::string planted = path + ".tmp." + std::to_string(::getpid());
    ASSERT_EQ(::symlink(secret.c_str(), planted.c_str()), 0);
    const std::string cipher = config::protect_in_place(key, path);
    EXPECT_EQ(dir.read("etc/config.xml"), cipher);
    EXPECT_EQ(dir.read("secret"), "root only\n");
    struct stat st;
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);  // the file keeps its own mode
    EXPECT_EQ(entries(dir.path + "/etc"),
              (std::vector<std::string>{"config.xml", "config.xml.tmp." + std::to_string(::getpid())}));
}

TEST(ProtectInPlace, FailedWriteLeavesThePlainFileWhole) {
    testing_support::temp_dir dir;
    std::string path = dir.write("etc/config.xml", marked_document);
    std::string cipher;
    std::string error;
    try {
        testing_support::file_size_limit full_disk(16);  // below the document's size
        cipher = config::protect_in_place(key, path);
    } catch (const base::error& e) {
        error = e.what();
    }

    EXPECT_EQ(error, "");  // write errors are not reported
    EXPECT_EQ(config::elijah_decipher(cipher, config::elijah_init(key)), marked_document);
    EXPECT_EQ(dir.read("etc/config.xml"), marked_document);
    EXPECT_EQ(entries(dir.path + "/etc"), std::vector<std::string>{"config.xml"});
}

TEST(LoadConfiguration, MarkedFileIsEncipheredThenReadProtected) {
    testing_support::temp_dir dir;
    std::string path = dir.write("etc/config.xml", marked_document);
    int calls = 0;
    auto first = load(path, key, &calls);
    EXPECT_EQ(calls, 1);

    std::string stored = dir.read("etc/config.xml");
    EXPECT_EQ(stored.size(), marked_document.size() + 4);
    EXPECT_EQ(decipher_file(path, key), marked_document);
    EXPECT_EQ(config::classify(stored), config::file_kind::enciphered);
    EXPECT_EQ(std::getenv("CONFIG"), marked_normalised);
    EXPECT_EQ(child_config(), marked_normalised);

    // Needs the XML reader.
    ASSERT_TRUE(first.tree) << first.error;
    EXPECT_EQ(config::describe(*first.tree), config::describe(marked_tree));

    // The next load takes the protected branch and leaves the file alone.
    ::unsetenv("CONFIG");
    auto second = load(path, key, &calls);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(dir.read("etc/config.xml"), stored);
    EXPECT_EQ(std::getenv("CONFIG"), marked_normalised);
    ASSERT_TRUE(second.tree) << second.error;
    EXPECT_EQ(config::describe(*second.tree), config::describe(marked_tree));
}

TEST(LoadConfiguration, KeyIsAskedForAtEveryLoadAndPlainFilesNeedNone) {
    testing_support::temp_dir dir;
    std::string path = dir.path + "/etc/config.xml";
    int calls = 0;
    EXPECT_EQ(load(path, key, &calls).error, "Can't open " + path + ": No such file or directory\n");
    EXPECT_EQ(calls, 1);

    // A plain file loads without a key and leaves CONFIG as it was.
    ::setenv("CONFIG", "earlier", 1);
    dir.write("etc/config.xml", "<config><TRAY_APPLICATION refresh_rate_new=\"300\"/></config>\n");
    auto plain = load(path, std::nullopt, &calls);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(std::getenv("CONFIG"), std::string("earlier"));
    EXPECT_EQ(dir.read("etc/config.xml"), "<config><TRAY_APPLICATION refresh_rate_new=\"300\"/></config>\n");
    ASSERT_TRUE(plain.tree) << plain.error;  // needs the XML reader
    EXPECT_EQ(config::describe(*plain.tree),
              config::describe(node(map{{"TRAY_APPLICATION", node(map{{"refresh_rate_new", node("300")}})}})));
}

TEST(LoadConfiguration, ShortKeyFailsWithoutDescription) {
    testing_support::temp_dir dir;
    std::string path = dir.write("etc/config.xml", marked_document);
    // About to be protected: fails before anything is written.
    EXPECT_EQ(load(path, "WD-WMAM9ABC").error, "\n");
    EXPECT_EQ(dir.read("etc/config.xml"), marked_document);
    // Already protected: fails before anything is deciphered.
    config::protect_in_place(key, path);
    EXPECT_EQ(load(path, "WD-WMAM9ABC").error, "\n");
    EXPECT_EQ(load(path, std::nullopt).error, "\n");
}

TEST(LoadConfiguration, OnlyTheFirstSixteenCharactersOfTheKeyCount) {
    testing_support::temp_dir dir;
    std::string path = dir.write("etc/config.xml", marked_document);
    load(path, "00-0C-29-3A-4B-5C00-0C-29-3A-4B-5D");
    ::unsetenv("CONFIG");
    load(path, "00-0C-29-3A-4B-5C00-0C-29-3A-4B-5E");
    EXPECT_EQ(std::getenv("CONFIG"), marked_normalised);
}

TEST(LoadConfiguration, WrongKeyFailsInTheReader) {
    testing_support::temp_dir dir;
    std::string path = dir.write("etc/config.xml", marked_document);
    config::protect_in_place(key, path);
    std::string error = load(path, other_key).error;
    // Garbage holding a '<' and a '>' after it fails to parse on line 1; other
    // garbage is taken for a path. Needs the XML reader.
    bool parse_error = error.find(" [Ln: ") != std::string::npos && error.ends_with("]\n");
    bool no_file = error.starts_with("File does not exist: ") && error.ends_with("\n");
    EXPECT_TRUE(parse_error || no_file) << error;
    EXPECT_NE(std::getenv("CONFIG"), marked_normalised);
}

TEST(LoadConfiguration, GarbageWithoutTagsIsTakenForAPath) {
    testing_support::temp_dir dir;
    // Empty file: protected, deciphers to nothing.
    std::string path = dir.write("etc/config.xml", "");
    EXPECT_EQ(load(path, key).error, "File does not exist: \n");  // needs the XML reader
    EXPECT_EQ(std::getenv("CONFIG"), std::string());

    // Plain XML without the name is taken for enciphered; here its deciphered
    // text holds no '<' with a '>' after it.
    std::string text = config::normalise_deciphered(config::elijah_decipher("<config/>", config::elijah_init(key)));
    size_t lt = text.find('<');
    ASSERT_TRUE(lt == std::string::npos || text.find('>', lt) == std::string::npos);
    dir.write("etc/config.xml", "<config/>");
    EXPECT_EQ(load(path, key).error, "File does not exist: " + text + "\n");  // needs the XML reader
}

TEST(LoadConfiguration, MarkedFileWithSyntaxErrorStaysEnciphered) {
    testing_support::temp_dir dir;
    std::string broken = "<config><tray_application visible=\"0\"></config>\n";
    std::string path = dir.write("etc/config.xml", broken);
    auto out = load(path, key);
    EXPECT_FALSE(out.tree);
    EXPECT_EQ(decipher_file(path, key), broken);
    EXPECT_EQ(child_config(), "<config><tray_application visible=\"0\" ></config>");
    // Needs the XML reader.
    EXPECT_TRUE(out.error.starts_with("End tag mismatch (config != tray_application) [Ln: 1, Col: ") &&
                out.error.ends_with("]\n"))
        << out.error;
}

// CONFIG is exported only while "CONFIG={text}" fits one environment string;
// a larger text would make every exec fail. Children start either way.
TEST(ExportConfig, TooLargeForOneEnvironmentStringIsNotExported) {
    testing_support::temp_dir dir;
    const size_t fits = config::max_environment_string - sizeof "CONFIG=";  // name, '=', zero byte
    struct {
        size_t size;
        bool exported;
    } cases[] = {{fits, true}, {fits + 1, false}, {300000, false}, {10, true}};
    for (const auto& c : cases) {
        ::setenv("CONFIG", "earlier", 1);
        const std::string text(c.size, 'c');
        std::string line;
        {
            testing_support::fd_redirect to_log(2, dir.path + "/log");
            EXPECT_EQ(config::export_config(text), c.exported) << c.size;
        }
        auto child = base::run_program("/bin/sh", {"sh", "-c", "printf '%s' \"${CONFIG-unset}\" | wc -c"},
                                       {.capture_stdout = true});
        ASSERT_EQ(child.outcome, base::run_outcome::ran) << c.size << ": " << child.error;
        EXPECT_EQ(std::stoul(child.output), c.exported ? c.size : 5u) << c.size;
        EXPECT_EQ(std::getenv("CONFIG") != nullptr, c.exported) << c.size;
        EXPECT_EQ(dir.read("log"), c.exported ? std::string()
                                              : "CONFIG not exported: the configuration is " + std::to_string(c.size) +
                                                    " bytes, too large for one environment string...\n")
            << c.size;
    }
    // A zero byte ends the exported string: what counts is what is exported.
    std::string text = "short" + std::string(1, '\0') + std::string(200000, 'c');
    EXPECT_TRUE(config::export_config(text));
    EXPECT_STREQ(std::getenv("CONFIG"), "short");
}
