// The configuration file as the agent reads it, for an installer to look at:
// which form it is in, the tree the agent gets, and the same document read
// without key attributes (to show what folding did). Nothing here changes the
// file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/load.h"
#include "config/tree.h"

namespace config_tool {

struct view {
    std::string path;
    config::file_kind kind;   // plain, plain with the marker, or enciphered
    std::string text;         // what the reader reads: the file, or the deciphered and normalised text
    config::node tree;        // the tree exactly as the agent's load gives it
    config::node unfolded;    // the same document read without key attributes
};

// Reads path the way the agent's load does, with the agent's reader, option
// sets and cipher, but leaves the file as it is: a plain file holding the
// marker visible="0" is read as the agent will read it once it has
// enciphered it. machine_key is asked only for an enciphered file. Throws
// base::error with the load's text (without its final line feed), or "no
// usable machine key: this machine can't read protected files (see
// key-source)" when the key is absent or too short.
view read_view(const std::string& path, const config::machine_key_provider& machine_key);

// One line on the form: "plain (plain option set)", "protected (enciphered;
// protected option set)", or for the marker "plain with visible=\"0\" (...)".
std::string form_text(config::file_kind kind);

// The names whose values are secrets: their texts are never shown.
bool secret_name(const std::string& name);

// Text safe to print on a terminal: control characters, bytes that are not
// UTF-8 and C1 controls become \xHH; everything else is left as it is.
std::string terminal_safe(const std::string& text);

// A text in double quotes with ", \, line feed, carriage return and tab
// escaped, and terminal_safe.
std::string quoted(const std::string& text);

// One leaf of the tree: its key path ("tray_application/sync_time[1]",
// list entries by index) and its rendering: a quoted text, "{}" for an empty
// map, or "(hidden, N characters)" below a secret name. A root that is only
// a text has the path "".
std::vector<std::pair<std::string, std::string>> leaves(const config::node& tree);

// A path segment as shown: the name itself, or quoted when it is empty or
// holds characters other than letters, digits, '_', '-', '.' and ':'.
std::string segment(const std::string& name);

}  // namespace config_tool
