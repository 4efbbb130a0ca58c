// Where the agent's server is: the address and port that discovery wrote
// into the client settings file. Passed down by the cycle to whatever talks
// to the server.
#pragma once

#include <optional>
#include <string>

namespace base {

// QUORVEL_SERVER and QUORVEL_SERVER_PORT as the process environment holds
// them, each absent when it has no such variable. Requests to the server go
// to "http://{server}:{port}{path}".
struct server_address {
    std::optional<std::string> server, port;
};

}  // namespace base
