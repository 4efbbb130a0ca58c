// The polling cycle: the agent's main loop after detaching.
#pragma once

#include "base/dirs.h"
#include "base/host.h"

namespace agent {

// Never returns; a configuration that can't be loaded stops the agent with
// "You've an error in the config.xml file: {error}" in the agent log.
[[noreturn]] void run_forever(const base::host& host, const base::dirs& dirs);

}  // namespace agent
