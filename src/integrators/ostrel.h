// Today's total of an Ostrel point of sale, from the "Gross Sales" line of
// the financial report in its export folder. On the way the journal and the
// check headers are moved aside and the report is deleted.
#pragma once

#include <string>
#include <string_view>

#include "integrators/dispatch.h"

namespace integrators {

// The handler of QV__Client__Integrators__Ostrel and ..._Ostrel__Mini: label
// in field 2, total in field 4. Never throws.
//  - no till_folder: no value, nothing touched;
//  - unless company is "pelmaricafe", "{till}/export/journal.txt" and
//    "checkheaders.txt" are moved aside to "j.{time}" and "c.{time}" in the
//    same folder ({time}: host.now(), once per call), see move_aside;
//  - the first report line whose label field is exactly "\"Gross Sales\""
//    gives its total field unchanged (no value when the line has none);
//    the report is deleted afterwards, found or not; without such a line or
//    a report the result is the number 0.
total QV__Client__Integrators__Ostrel__today_sells(const handler_context& context,
                                                   const config::node& front_office);

// The dated variant: lines of exactly 9 fields are read in fields 5 and 7,
// other lines in fields 2 and 4.
total QV__Client__Integrators__Ostrel_20141023__today_sells(const handler_context& context,
                                                            const config::node& front_office);

// Moves source to target (same folder) by rename, so nothing the point of
// sale writes is lost, and fsyncs the folder. Only when the rename fails:
// copies source (when it is a regular file) into target through a new
// temporary file ".{target name}.tmp.XXXXXX" in the folder (created with
// O_EXCL and O_NOFOLLOW, fsynced, mode 0644, renamed over target; see
// base::replace_file), and deletes source only when all of that
// succeeded. Temporary files of that form left by an earlier copy are
// removed first. When source cannot be opened it is left alone without a
// message. When the copy fails, nothing is left at target's name or the
// temporary one, source stays, and "TrayApp: Error writing to
// {source}.{time}\n" is written to the agent log (standard error). Returns
// true when source was moved.
bool move_aside(const std::string& source, const std::string& target, const std::string& time);

}  // namespace integrators
