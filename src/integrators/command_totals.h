// The handlers that read no files: the constant zero, and the two local
// programs that print today's total.
#pragma once

#include <string>

#include "integrators/dispatch.h"

namespace integrators {

// The number 0; reads nothing.
total zero_today_sells(const handler_context& context, const config::node& front_office);

// Today's total printed by the program at path. Nothing at path (a dangling
// symbolic link included): the number 0, nothing run. Otherwise the program
// runs directly with no arguments, the agent's standard input and error, its
// standard output captured to the end, no time limit, exit status ignored;
// the result is the output as a text with its last byte removed (empty output
// gives the empty text). A program that cannot be started gives no value.
total command_total(const std::string& path);

// command_total of host.pos_today_sales_program.
total pos_today_sales(const handler_context& context, const config::node& front_office);
// command_total of host.umbrix_today_sales_program.
total umbrix_today_sales(const handler_context& context, const config::node& front_office);

}  // namespace integrators
