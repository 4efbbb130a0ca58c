// The installer's check of a configuration: what the agent will do with it
// that its author probably did not mean.
#pragma once

#include <string>
#include <vector>

#include "config_view.h"

namespace config_tool {

enum class level { note, warning, error };

struct finding {
    level severity;
    std::string where;    // a key path, or the file's path
    std::string message;  // one short line, safe to print
};

// Errors: a tree the agent stops on at every cycle (a shape fault where the
// agent reads keys outside its guarded steps). Warnings: front offices (and
// other lists) folded by key attributes; texts with blanks or line breaks
// around them; flags written empty (they count as set); refresh_rate_new and
// sync_time values that the cycle rejects, skips or stops on; no front
// office; a front office that is not a map; for each active front office an
// incomplete identity (no report), a missing or unknown type, a store missing
// from the run map and paths that do not exist; no server name from the
// first front office. Notes: what is worth knowing but likely meant. Looks
// at the file system for the paths; changes nothing.
std::vector<finding> check_view(const view& v);

}  // namespace config_tool
