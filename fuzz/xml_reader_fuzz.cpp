// The XML document reader on document text, with both option sets, and the
// tree read by key paths as the agent reads it. A source
// without a '<' followed somewhere by a '>' would be taken as a path: such
// inputs are skipped, so the target never opens a file.
#include <string>

#include "base/error.h"
#include "config/load.h"
#include "config/tree.h"
#include "config/xml/xml_reader.h"
#include "fuzz_support.h"

namespace {

// Reads the tree as the agent's consumers do: the front offices and a few
// keys by path. A tree of another shape fails only as a shape fault.
void consume(const config::node& tree) {
    try {
        config::is_set(config::lookup(tree, "tray_application/refresh_rate_new"));
        for (const config::node* office : config::front_offices(tree)) {
            config::text_of(config::lookup(office, "type"));
            config::set_text(config::lookup(office, "quorvel/company"));
            config::one_or_many(config::lookup(office, "map_sale_locals"));
        }
        config::one_or_many(config::lookup(tree, "tray_application/sync_time"));
    } catch (const config::shape_fault&) {
    }
}

// The tree's rendering, or the error text marked as such.
std::string outcome(const std::string& source, const config::option_set& options) {
    try {
        config::node tree = config::read_document(source, options);
        consume(tree);
        return "tree " + config::describe(tree);
    } catch (const base::error& e) {
        std::string text = e.what();
        fuzz::expect(!text.empty() && text.back() == '\n', "a reader error ends with a line feed", text);
        return "error " + text;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string source(fuzz::as_text(data, size));
    config::classify(source);
    size_t lt = source.find('<');
    if (lt == std::string::npos || source.find('>', lt + 1) == std::string::npos) return -1;
    std::string plain = outcome(source, config::plain_options());
    std::string protect = outcome(source, config::protected_options());
    // The option sets only shape the tree: a document is malformed for both
    // or for neither, with the same error.
    fuzz::expect(plain.starts_with("tree ") == protect.starts_with("tree "), "both option sets agree on errors");
    if (plain.starts_with("error ")) fuzz::expect(plain == protect, "both option sets give the same error");
    return 0;
}
