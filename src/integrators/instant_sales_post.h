// The instant-sales request: the front office's identity, its extra_id and
// map entries, and the upload body, posted as a form to the agent's server.
#pragma once

#include <string>

#include "base/host.h"
#include "base/server_address.h"
#include "config/tree.h"
#include "exchange/form_body.h"
#include "exchange/http.h"
#include "integrators/textual_dump.h"

namespace integrators {

// The map entries of frontoffice/map_sale_locals/map as the list the server
// reads: a map gives a list of that one map, a list its elements in order,
// an absent map_sale_locals or map the empty list. Throws base::error
// "map_sale_locals is not a map" or "map_sale_locals/map is a text".
dump_value map_sale_locals_entries(const config::node& fo);

// The nine fields in order: company, store, login, passwd, host (the
// quorvel keys), fo_type (type), extra_id (76-column Base64 of its Latin-1
// bytes), map_sale_locals (Base64 of the textual dump of the map entries),
// and field_name with body (sent unchanged). Absent keys are empty texts.
// Throws base::error as map_sale_locals_entries does, and
// "extra_id holds a character above U+00FF".
exchange::form_fields instant_sales_fields(const config::node& fo, const std::string& field_name,
                                           std::string body);
// The same, with the body read from source while it is sent.
exchange::form_fields instant_sales_fields(const config::node& fo, const std::string& field_name,
                                           const exchange::value_source& source);

// A new client for one upload: time limit 5 s, a deadline of deadline_factor
// (the host's request_deadline_factor) times exchange::upload_deadline_step
// seconds, the front office's proxy (exchange::front_office_proxy) from
// quorvel/proxy_host and proxy_port,
// credentials quorvel/proxy_user and proxy_passwd, Host header quorvel/host
// when present. Throws the proxy errors of exchange::set_proxy.
exchange::http_client instant_sales_client(const config::node& fo, int deadline_factor);

// Posts the fields to server's exchange::report_url
// ("http://{server}:{port}/cgi-bin/control_executions.cgi") with
// instant_sales_client(fo, host.request_deadline_factor). True when the
// answer is accepted (status 200, reason exactly "OK"); any other answer, or
// none, is false. Logs nothing. Throws base::error only when the fields can't
// be built or the request can't be set up.
bool post_sales_instant_data(const base::host& host, const base::server_address& server, const config::node& fo,
                             const std::string& field_name, std::string body);
// The same with the body read from source while it is sent; a source that
// fails makes the post fail (nothing complete is sent).
bool post_sales_instant_data(const base::host& host, const base::server_address& server, const config::node& fo,
                             const std::string& field_name, const exchange::value_source& source);

}  // namespace integrators
