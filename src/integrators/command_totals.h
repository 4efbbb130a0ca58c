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
// standard output captured to the end (at most base::max_capture bytes kept),
// exit status ignored, under limit_seconds (base::run_tool); the result is
// the output as a text with its last byte removed (empty output gives the
// empty text). A program that cannot be started, or that reaches its limit,
// gives no value.
total command_total(const std::string& path, int limit_seconds);

// command_total of host.pos_today_sales_program under host.sales_program_limit.
total pos_today_sales(const handler_context& context, const config::node& front_office);
// command_total of host.umbrix_today_sales_program under host.sales_program_limit.
total umbrix_today_sales(const handler_context& context, const config::node& front_office);

}  // namespace integrators
