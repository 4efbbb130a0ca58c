/*
 * Hands out two fixed option sets, each built on first call and kept until the program ends, since
 * xml_tree_builder stores only a reference.
 */
#include "config/xml_reader.h"

namespace config {

const option_set& plain_options() {
    static const option_set s{{"id"}, {"item", "frontoffice", "client"}, "content"};
    return s;
}

const option_set& protected_options() {
    static const option_set s{{"name", "key", "id"}, {}, "content"};
    return s;
}

node read_document(const std::string& source, const option_set& options) {
    throw base::error("XML reader not built yet\n");
}

}  // namespace config
