/*
 * Passes log text to descriptor 2 by length; callers supply line feeds.
 */
#include "agent/agent_log.h"

#include "base/files.h"

namespace agent {

void write_log(std::string_view text) { base::write_all(2, text.data(), text.size()); }

}  // namespace agent
