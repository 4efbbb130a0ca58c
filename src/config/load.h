// Loading etc/config.xml into the configuration tree.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/tree.h"

namespace config {

enum class file_kind { plain, protect_first, enciphered };

// Plain: holds "tray_application" in any letter case and not the exact text
// visible="0". Holding both asks for encipherment in place; anything else is
// enciphered already.
file_kind classify(std::string_view content);

// Gives the key of protected files: the agent variant of the machine
// identifier, or no value.
using machine_key_provider = std::function<std::optional<std::string>()>;

// Reads the configuration file at path and returns its tree. First asks
// machine_key for the key, at every load whatever the file turns out to be.
// A plain file is read from path with the plain option set; a file holding
// the marker is enciphered in place first (protect_in_place); every file that
// is not plain goes through protected_load, which sets CONFIG. Throws
// base::error with a text ending in "\n": "Can't open {path}: {reason}", the
// errors of protect_in_place and protected_load, or the reader's error text.
node load_configuration(const std::string& path, const machine_key_provider& machine_key);

}  // namespace config
