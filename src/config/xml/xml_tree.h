// The second stage of the XML reader: the fixed rules that turn the elements,
// attributes and text runs of a document into the configuration tree. The
// parser reports what it reads in document order; the builder keeps one map
// per open element and no more, so a whole document costs no recursion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/tree.h"
#include "config/xml/xml_reader.h"

namespace config {

struct xml_tree_builder {
    explicit xml_tree_builder(const option_set& options) : options(options) {}

    // A start tag. name must stay readable until the element is closed.
    void open(std::string_view name);
    // An attribute of the element just opened; a repeated name keeps the last value.
    void attribute(std::string_view name, std::string_view value);
    // Character data of the innermost open element. stable_text's piece must
    // stay readable until the next open or close; text's piece is copied.
    void stable_text(std::string_view piece);
    void text(std::string_view piece);
    // An end tag (or the end of an empty-element tag).
    void close();

    // The value of the root element, once it is closed.
    node take_result() { return std::move(result); }

private:
    struct frame {
        std::string_view name;
        map entries;
        bool has_list = false;
    };

    const option_set& options;
    std::vector<frame> frames;  // open elements, innermost last; kept for reuse beyond depth
    std::size_t depth = 0;
    // The pending text run: nothing, a piece of the document, or copied pieces.
    enum class run { none, piece, copied } run_state = run::none;
    std::string_view run_piece;
    std::string run_copy;
    node result;

    bool finish_run(bool at_end, node& value);
    void add_pair(frame& f, std::string_view name, node value);
    node value_of(frame& f);
};

}  // namespace config
