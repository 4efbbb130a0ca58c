/*
 * Enciphers a configuration file on disk and turns enciphered content back into a tree. On the way
 * in, content is deciphered, normalised, exported as CONFIG and then parsed, so child processes
 * and the reader work from the same text. Enciphering reads the whole file and builds the
 * ciphertext before it touches the disk, so an unreadable file or an unusable key changes nothing.
 */
#include "config/protected_load.h"

#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "config/cipher.h"
#include "config/xml/xml_reader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace config {

std::string normalise_deciphered(std::string_view text) {
    std::string joined;
    joined.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') joined += c;

    std::string out;
    out.reserve(joined.size() + joined.size() / 8);
    size_t i = 0;
    while (i < joined.size()) {
        // Dropping line breaks can push two attributes together; the blank keeps them apart. In
        // k="v"w the '=' is at 1 and the closing quote at 4, so 1 to 4 are copied, a blank follows
        // and scanning resumes at w. With no closing quote the loop ends and the append below
        // copies the rest unchanged.
        if (joined[i] == '=' && i + 1 < joined.size() && joined[i + 1] == '"') {
            size_t close = joined.find('"', i + 2);
            if (close == std::string::npos) break;
            out.append(joined, i, close + 1 - i);
            out += ' ';
            i = close + 1;
        } else {
            out += joined[i++];
        }
    }
    out.append(joined, std::min(i, joined.size()));
    return out;
}

std::string protect_in_place(const std::optional<std::string>& key, const std::string& path) {
    int err = 0;
    const std::optional<std::string> content = base::read_file(path, &err);
    if (!content) throw base::error("Can't open " + path + ": " + base::errno_text(err) + "\n");
    std::string cipher = elijah_encipher(*content, elijah_init(key));

    // Replace the file itself, not a symbolic link to it: the plain text must
    // not stay behind at the link's target.
    std::string target = path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    // The replacement is a new file, so owner and mode must be taken from the old one first. The
    // mask drops the file type bits: 0100640 becomes 0640.
    struct stat st;
    if (::stat(target.c_str(), &st) < 0) throw base::error("Can't write to " + path + ": " + base::errno_text(errno) + "\n");
    base::replace_step failed;
    err = base::replace_file(target, cipher,
                             {.temporary = {}, .mode = st.st_mode & 07777, .uid = st.st_uid, .gid = st.st_gid},
                             &failed);
    if (failed == base::replace_step::create)
        throw base::error("Can't write to " + path + ": " + base::errno_text(err) + "\n");
    return cipher;
}

std::string deciphered_text(std::string_view content, const std::optional<std::string>& key) {
    return normalise_deciphered(elijah_decipher(content, elijah_init(key)));
}

bool export_config(const std::string& text) {
    // The environment holds C strings: a garbled text ends at its first zero byte there.
    const size_t exported = std::strlen(text.c_str());
    // sizeof counts the literal's zero byte, giving 8, so the longest text exported is 131064
    // bytes.
    if (sizeof "CONFIG=" + exported > max_environment_string) {
        // Exported, it would make every exec fail with E2BIG.
        ::unsetenv("CONFIG");
        base::write_log("CONFIG not exported: the configuration is " + std::to_string(text.size()) +
                        " bytes, too large for one environment string...\n");
        return false;
    }
    ::setenv("CONFIG", text.c_str(), 1);
    return true;
}

// The export comes before parsing, so CONFIG is already set when the reader throws on a malformed
// text.
node protected_load(std::string_view content, const std::optional<std::string>& key) {
    std::string text = deciphered_text(content, key);
    export_config(text);
    return read_document(text, protected_options());
}

}  // namespace config
