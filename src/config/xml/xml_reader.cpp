#include "config/xml/xml_reader.h"

#include <cerrno>
#include <sys/stat.h>

#include "base/error.h"
#include "base/files.h"
#include "config/xml/xml_encoding.h"
#include "config/xml/xml_parser.h"

namespace config {

const option_set& plain_options() {
    static const option_set s{{"id"}, {"item", "frontoffice", "client"}, "content"};
    return s;
}

const option_set& protected_options() {
    static const option_set s{{"name", "key", "id"}, {}, "content"};
    return s;
}

node read_document(const std::string& source, const option_set& options) {
    std::string content;
    std::string_view raw = source;
    std::size_t lt = source.find('<');
    if (lt == std::string::npos || source.find('>', lt + 1) == std::string::npos) {
        // A path that can't be looked up at all (missing, a file on the way,
        // a name too long) does not exist; a file that exists but can't be
        // read shows the system's reason.
        // A zero byte (deciphered garbage can hold one) ends a file name, so
        // such a text names no file; the message shows it as "\0" rather than
        // being cut short there.
        struct stat st;
        if (source.find('\0') != std::string::npos || ::stat(source.c_str(), &st) != 0) {
            std::string shown;
            for (char c : source) c ? shown += c : shown += "\\0";
            throw base::error("File does not exist: " + shown + "\n");
        }
        int err = 0;
        std::optional<std::string> read = base::read_file(source, &err);
        if (!read) throw base::error("Cannot open file " + source + " : " + base::errno_text(err) + "\n");
        content = std::move(*read);
        raw = content;
    }
    return parse_document(raw, options);
}

node parse_document(std::string_view raw, const option_set& options) {
    std::string decoded;
    return xml_parse(xml_decode(raw, decoded), options);
}

}  // namespace config
