/*
 * Decides from a configuration file's content how to read it, then parses it directly or hands it
 * to the protected loader. One read of the file serves both the decision and the plain parse. The
 * branch that enciphers first replaces the content with what protect_in_place returns and then
 * joins the enciphered path.
 */
#include "config/load.h"

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "config/protected_load.h"
#include "config/xml/xml_reader.h"

#include <algorithm>

namespace config {

file_kind classify(std::string_view content) {
    static constexpr std::string_view needle = "tray_application";
    // Only the file's letters are lowered, so the needle itself has to stay in lower case.
    auto it = std::search(content.begin(), content.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return base::to_lower(a) == b; });
    bool has_name = it != content.end();
    bool has_marker = content.find("visible=\"0\"") != std::string_view::npos;
    if (has_name && !has_marker) return file_kind::plain;
    if (has_name) return file_kind::protect_first;
    // A file with the marker but without the name ends here too.
    return file_kind::enciphered;
}

node load_configuration(const std::string& path, const machine_key_provider& machine_key) {
    std::optional<std::string> key = machine_key();
    int err = 0;
    std::optional<std::string> read = base::read_file(path, &err);
    if (!read) throw base::error("Can't open " + path + ": " + base::errno_text(err) + "\n");
    std::string content = std::move(*read);
    switch (classify(content)) {
        case file_kind::plain:
            // The bytes just read, not the file read again.
            return parse_document(content, plain_options());
        case file_kind::protect_first:
            content = protect_in_place(key, path);
            break;
        case file_kind::enciphered:
            break;
    }
    return protected_load(content, key);
}

}  // namespace config
