// The XML document reader on document text, with both option sets. A source
// without a '<' followed somewhere by a '>' would be taken as a path: such
// inputs are skipped, so the target never opens a file.
#include <string>

#include "base/error.h"
#include "config/tree.h"
#include "config/xml_reader.h"
#include "fuzz_support.h"

namespace {

// The tree's rendering, or the error text marked as such.
std::string outcome(const std::string& source, const config::option_set& options) {
    try {
        return "tree " + config::describe(config::read_document(source, options));
    } catch (const base::error& e) {
        std::string text = e.what();
        fuzz::expect(!text.empty() && text.back() == '\n', "a reader error ends with a line feed", text);
        return "error " + text;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string source(fuzz::as_text(data, size));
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
