/*
 * Turns a front office's configuration into the form fields and client settings of one upload,
 * posts them and reduces the answer to a bool. Both post functions build the fields first and the
 * client second, so a configuration error found there throws before anything is sent. The upload
 * body comes as a string, which is moved along, or as a value_source, which is passed by pointer.
 * Both ways meet in fields_with, so the other eight fields are built alike.
 */
#include "integrators/instant_sales_post.h"

#include "base/codec.h"
#include "base/error.h"
#include "exchange/proxy.h"
#include "exchange/status_report.h"

namespace integrators {

namespace {

// The key may be a path such as "quorvel/extra_id"; an absent key gives the empty text.
std::string text_at(const config::node& fo, std::string_view key) {
    return config::text_of(config::lookup(fo, key));
}

}  // namespace

dump_value map_sale_locals_entries(const config::node& fo) {
    const config::node* locals = config::lookup(fo, "map_sale_locals");
    if (!locals) return dump_list{};
    // A list is refused here as well as a text.
    if (!locals->is_map()) throw base::error("map_sale_locals is not a map");
    auto it = locals->as_map().find("map");
    if (it == locals->as_map().end()) return dump_list{};
    const config::node& entries = it->second;
    if (entries.is_text()) throw base::error("map_sale_locals/map is a text");
    // A lone map is wrapped so that the result is a list in this case too; a node that gets past
    // this line is already a list.
    if (entries.is_map()) return dump_list{to_dump_value(entries)};
    return to_dump_value(entries);
}

namespace {

// The upload is in body when source is null; otherwise body is empty and source supplies it. The
// field keeps the pointer, so the source must outlive the returned fields.
exchange::form_fields fields_with(const config::node& fo, const std::string& field_name, std::string body,
                                  const exchange::value_source* source) {
    // Converted before the Base64 step, so that "é" is encoded as the one byte E9 and not as its
    // two UTF-8 bytes.
    std::optional<std::string> extra_id = exchange::to_latin1(text_at(fo, "quorvel/extra_id"));
    if (!extra_id) throw base::error("extra_id holds a character above U+00FF");
    const std::string locals = textual_dump(map_sale_locals_entries(fo));
    // Pushed one by one: an initializer list would copy the body.
    const config::identity id = config::identity_of(fo);
    exchange::form_fields fields;
    // One slot for each push below, so the vector never reallocates.
    fields.reserve(9);
    fields.push_back({"company", id.company.text});
    fields.push_back({"store", id.store.text});
    fields.push_back({"login", id.login.text});
    fields.push_back({"passwd", id.passwd.text});
    fields.push_back({"host", id.host.text});
    fields.push_back({"fo_type", text_at(fo, "type")});
    fields.push_back({"extra_id", base::base64_encode_lines(*extra_id), true});
    fields.push_back({"map_sale_locals", base::base64_encode_lines(locals), true});
    fields.push_back({field_name, std::move(body), true, source});
    return fields;
}

}  // namespace

exchange::form_fields instant_sales_fields(const config::node& fo, const std::string& field_name,
                                           std::string body) {
    return fields_with(fo, field_name, std::move(body), nullptr);
}

exchange::form_fields instant_sales_fields(const config::node& fo, const std::string& field_name,
                                           const exchange::value_source& source) {
    return fields_with(fo, field_name, {}, &source);
}

exchange::http_client instant_sales_client(const config::node& fo, int deadline_factor) {
    exchange::http_client client;
    client.time_limit = 5;
    // With a factor of 12 this comes to 60 seconds, the step being 5.
    client.deadline = deadline_factor * exchange::upload_deadline_step;
    exchange::set_proxy(client, exchange::front_office_proxy(text_at(fo, "quorvel/proxy_host"),
                                                       text_at(fo, "quorvel/proxy_port")));
    client.proxy_user = text_at(fo, "quorvel/proxy_user");
    client.proxy_pass = text_at(fo, "quorvel/proxy_passwd");
    // Without a quorvel/host key this stays unset and the Host header carries the URL's host and
    // port.
    client.host_override = exchange::host_override_of(fo);
    return client;
}

bool post_sales_instant_data(const base::host& host, const base::server_address& server, const config::node& fo,
                             const std::string& field_name, std::string body) {
    const exchange::form_fields fields = instant_sales_fields(fo, field_name, std::move(body));
    const exchange::http_client client = instant_sales_client(fo, host.request_deadline_factor);
    return exchange::accepted(exchange::post_form(client, exchange::report_url(server), fields));
}

bool post_sales_instant_data(const base::host& host, const base::server_address& server, const config::node& fo,
                             const std::string& field_name, const exchange::value_source& source) {
    const exchange::form_fields fields = instant_sales_fields(fo, field_name, source);
    const exchange::http_client client = instant_sales_client(fo, host.request_deadline_factor);
    // The source is read during this call, so it and the fields must stay alive until it returns.
    return exchange::accepted(exchange::post_form(client, exchange::report_url(server), fields));
}

}  // namespace integrators
