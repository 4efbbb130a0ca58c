// Loading etc/config.xml into the configuration tree.
#pragma once

#include <string>
#include <string_view>

#include "config/tree.h"

namespace config {

enum class file_kind { plain, protect_first, enciphered };

// Plain: holds "tray_application" in any letter case and not the exact text
// visible="0". Holding both asks for encipherment in place; anything else is
// enciphered already.
file_kind classify(std::string_view content);

// Reads the configuration file at path and returns its tree. Throws
// base::error with a text ending in "\n": "Can't open {path}: {reason}", or
// the reader's error text.
node load_configuration(const std::string& path);

}  // namespace config
