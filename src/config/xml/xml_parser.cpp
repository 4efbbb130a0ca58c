/*
 * Turns decoded document text into calls on the tree builder in one forward pass. run() reads the
 * declaration, the prolog, the root's start tag, the content and the epilog in that order.
 * Elements sit on an explicit stack, so nesting costs no recursion, and content() ends when that
 * stack is empty. A reference to a declared entity in content makes the cursor go on in the
 * replacement text, with the depth of the stack noted so that elements and entities nest properly.
 * Names are kept as views, so the text must outlive the parse.
 */
#include "config/xml/xml_parser.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "config/xml/xml_tree.h"

namespace config {

namespace {

// The text of a predefined entity; static, so it may join a text run as is.
const char* predefined(std::string_view name) {
    // Both callers look here before they look in c.general, so a document that declares its own lt
    // or amp does not change what &lt; and &amp; give.
    if (name == "amp") return "&";
    if (name == "lt") return "<";
    if (name == "gt") return ">";
    if (name == "quot") return "\"";
    if (name == "apos") return "'";
    return nullptr;
}

bool has_colon(std::string_view name) { return std::memchr(name.data(), ':', name.size()) != nullptr; }

struct parser {
    xml_cursor c;
    xml_tree_builder tree;

    struct open_element {
        std::string_view name;
        std::size_t prefixes;  // size of declared when the element opened
    };
    std::vector<open_element> open;
    std::vector<std::string_view> declared;  // namespace prefixes of the open elements
    // How often each prefix stands in declared. With xmlns:q on an outer and an inner element q
    // counts 2; closing the inner one leaves 1, so q still resolves. An entry is erased at 0,
    // which lets check_names() ask for presence alone.
    std::unordered_map<std::string_view, std::size_t> prefix_count;
    std::vector<std::string_view> qualified;  // names holding ':' in the tag being read
    std::string value;                        // an attribute value that needed work

    parser(std::string_view text, const option_set& options) : c(text), tree(options) {}

    void run() {
        declaration();
        prolog();
        start_tag();
        content();
        epilog();
    }

    void declaration();
    void prolog();
    void content();
    void epilog();
    void start_tag();
    std::string_view tag_name(bool element);
    std::string_view attribute_value();
    void attribute_reference();
    void end_tag();
    void close_element();
    void check_names();
    void reference();
    void char_data();
    void cdata();

    [[noreturn]] void not_well_formed() const {
        c.fail("Entity '" + std::string(c.outer.back().name) + "' does not hold whole elements");
    }
};

// An XML declaration stands only at the very start; elsewhere "<?xml" is an
// ordinary processing instruction.
void parser::declaration() {
    // The white space after the five characters sets the declaration apart from a target that
    // merely begins so, such as xml-stylesheet, which prolog() then skips as a processing
    // instruction.
    if (!(c.at("<?xml") && c.end - c.p > 5 && xml_has(c.p[5], xml_space))) return;
    c.p += 5;
    bool version = false;
    for (;;) {
        // Taken before the space is skipped: version="1.0" needs no space before the closing mark,
        // but version="1.0"encoding is refused.
        bool spaced = c.at_space();
        c.skip_space();
        if (c.at("?>")) {
            c.p += 2;
            break;
        }
        if (!spaced) c.fail("Invalid XML declaration");
        std::string_view name = c.read_name();
        c.skip_space();
        if (!c.at("=")) c.fail("Invalid XML declaration");
        ++c.p;
        c.skip_space();
        if (!c.at("\"") && !c.at("'")) c.fail("Invalid XML declaration");
        const char* close = static_cast<const char*>(std::memchr(c.p + 1, *c.p, static_cast<std::size_t>(c.end - c.p - 1)));
        if (!close) c.fail("Invalid XML declaration");
        std::string_view v(c.p + 1, static_cast<std::size_t>(close - c.p - 1));
        c.p = close + 1;
        if (name == "version") {
            if (v != "1.0") c.fail("Only XML version 1.0 supported. Saw: '" + std::string(v) + "'");
            version = true;
        } else if (name == "standalone") {
            if (v != "yes" && v != "no") c.fail("Invalid standalone declaration: '" + std::string(v) + "'");
        } else if (name != "encoding") {  // the encoding was applied when the bytes were decoded
            c.fail("Invalid XML declaration");
        }
    }
    if (!version) c.fail("XML declaration without version");
}

void parser::prolog() {
    bool doctype = false;
    for (;;) {
        c.skip_space();
        if (c.p == c.end || *c.p != '<') c.fail("Document requires an element");
        if (c.at("<?")) {
            c.skip_pi();
        } else if (c.at("<!--")) {
            c.skip_comment();
        } else if (c.at("<!DOCTYPE")) {
            if (doctype) c.fail("Only one document type declaration allowed");
            doctype = true;
            xml_read_doctype(c);
        } else if (c.at("<!")) {
            c.fail("Document requires an element");
        } else {
            return;
        }
    }
}

void parser::content() {
    while (!open.empty()) {
        if (c.p == c.end) {
            // The end of the current text is either the end of the document, with elements still
            // open, or the end of an entity, after which reading resumes behind its reference. An
            // entity that opens x at depth 1 and does not close it ends at depth 2 and is refused
            // here.
            if (c.outer.empty()) c.fail("No close tag marker");
            if (open.size() != c.outer.back().depth) not_well_formed();
            c.leave();
            continue;
        }
        char ch = *c.p;
        if (ch == '<') {
            char next = c.end - c.p > 1 ? c.p[1] : '\0';
            if (next == '/') {
                end_tag();
            } else if (next == '?') {
                c.skip_pi();
            } else if (next == '!') {
                if (c.at("<!--")) {
                    c.skip_comment();
                } else if (c.at("<![CDATA[")) {
                    cdata();
                } else {
                    ++c.p;
                    c.fail("Invalid element name");
                }
            } else {
                start_tag();
            }
        } else if (ch == '&') {
            reference();
        } else {
            char_data();
        }
    }
}

void parser::epilog() {
    for (;;) {
        // An entity can't close an element opened outside it, so by now the cursor is back in the
        // document's own text.
        c.skip_space();
        if (c.p == c.end) return;
        if (c.at("<?")) c.skip_pi();
        else if (c.at("<!--")) c.skip_comment();
        else c.fail("Only Comments, PIs and whitespace allowed at end of document");
    }
}

// At '<' of a start tag or an empty-element tag.
void parser::start_tag() {
    ++c.p;
    std::string_view name = tag_name(true);
    // Tested before the element is opened, so xml_max_depth elements may be open at once and the
    // next one fails just after its name.
    if (open.size() >= xml_max_depth)
        c.fail("Elements nested deeper than " + std::to_string(xml_max_depth) + " levels");
    tree.open(name);
    // The size is taken before this tag's own xmlns attributes are added, so close_element() drops
    // exactly those.
    open.push_back({name, declared.size()});
    qualified.clear();
    if (has_colon(name)) qualified.push_back(name);
    for (;;) {
        bool spaced = c.at_space();
        c.skip_space();
        if (c.p == c.end) c.fail("No close element tag");
        char ch = *c.p;
        if (ch == '>') {
            ++c.p;
            break;
        }
        if (ch == '/') {
            if (c.end - c.p < 2 || c.p[1] != '>') c.fail("No close element tag");
            c.p += 2;
            // The check comes first, since close_element() takes away the prefixes this very tag
            // declared.
            check_names();
            close_element();
            return;
        }
        if (!spaced || xml_has(ch, xml_delimiter)) c.fail("No close element tag");
        std::string_view attribute = tag_name(false);
        c.skip_space();
        if (c.p == c.end || *c.p != '=') c.fail("No '=' in Attribute");
        ++c.p;
        c.skip_space();
        if (c.p == c.end || (*c.p != '"' && *c.p != '\'')) c.fail("Invalid quote token");
        tree.attribute(attribute, attribute_value());
        if (has_colon(attribute)) {
            qualified.push_back(attribute);
            if (attribute.starts_with("xmlns:")) {
                std::string_view prefix = attribute.substr(6);
                declared.push_back(prefix);
                ++prefix_count[prefix];
            }
        }
    }
    // Names wait until the tag is complete because xmlns:q may follow the q: names that use it.
    check_names();
}

// A name in a tag: the name characters up to a delimiter. A token that holds
// any other character is reported whole.
std::string_view parser::tag_name(bool element) {
    std::string_view name = c.read_name();
    if (c.p < c.end && !xml_has(*c.p, xml_delimiter)) {
        const char* token = name.data();
        while (c.p < c.end && !xml_has(*c.p, xml_delimiter)) ++c.p;
        c.fail("Name <" + std::string(token, c.p) + "> does not match NameChar production");
    }
    if (name.empty()) c.fail(element ? "Invalid element name" : "No close element tag");
    return name;
}

// Namespace prefixes of the tag just read: declared on it or around it.
void parser::check_names() {
    for (std::string_view name : qualified) {
        std::size_t colon = name.find(':');
        if (colon == 0 || colon + 1 == name.size() || name.find(':', colon + 1) != std::string_view::npos)
            c.fail("Invalid QName: " + std::string(name));
        std::string_view prefix = name.substr(0, colon);
        // Without the exemption for xmlns, the attribute xmlns:q would itself count as using an
        // undeclared prefix.
        if (prefix == "xml" || prefix == "xmlns" || prefix_count.count(prefix)) continue;
        c.fail("Undeclared prefix: " + std::string(prefix));
    }
}

// At the opening quote. The result stays readable until the next call.
std::string_view parser::attribute_value() {
    char quote = *c.p++;
    const char* start = c.p;
    while (c.p < c.end && !xml_has(*c.p, xml_value_stop)) ++c.p;
    // A value with nothing to convert ends its first run at the closing quote and is returned as a
    // view of the text, without a copy.
    if (c.p < c.end && *c.p == quote) return std::string_view(start, static_cast<std::size_t>(c.p++ - start));
    value.assign(start, c.p);
    for (;;) {
        if (c.p == c.end) c.fail("EOF found while looking for the end of attribute value");
        char ch = *c.p;
        if (ch == quote) {
            ++c.p;
            return value;
        }
        if (ch == '<') c.fail("< character not allowed in attribute values");
        // Only white space written as such becomes a space; &#10; is appended by
        // attribute_reference() and stays a line feed.
        if (ch == '\t' || ch == '\n' || ch == '\r') {
            value += ' ';
            ++c.p;
        } else if (ch == '&') {
            attribute_reference();
        } else {
            // Takes at least one character, so a stop character without meaning here, such as the
            // other kind of quote, joins the value and the loop moves on.
            const char* run = c.p++;
            while (c.p < c.end && !xml_has(*c.p, xml_value_stop)) ++c.p;
            value.append(run, c.p);
        }
    }
}

// At '&' inside an attribute value. Whatever is no reference stays as written.
void parser::attribute_reference() {
    if (c.end - c.p > 1 && c.p[1] == '#') {
        std::uint32_t code;
        std::string_view written;
        if (c.read_char_ref(code, written) == xml_ref::ok) {
            c.check_char_ref(code, written);
            xml_append_utf8(value, code);
        } else {
            // The cursor is still at '&', so what follows it is read as plain text: &#12 without
            // ';' stays &#12.
            value += '&';
            ++c.p;
        }
        return;
    }
    const char* start = c.p + 1;
    const char* q = start;
    for (;;) {
        while (q < c.end && xml_has(*q, xml_word)) ++q;
        if (q == c.end || static_cast<unsigned char>(*q) < 0x80) break;
        const char* r = q;
        if (!xml_is_name_code(xml_decode_utf8(r, c.end))) break;
        q = r;
    }
    // &x y; and &a.b; stop short of ';' and stay text, whereas reference() fails on what it can't
    // resolve.
    if (q == start || q == c.end || *q != ';') {
        value += '&';
        ++c.p;
        return;
    }
    std::string_view name(start, static_cast<std::size_t>(q - start));
    c.p = q + 1;
    if (const char* t = predefined(name)) {
        value += t;
        return;
    }
    auto it = c.general.find(name);
    if (it == c.general.end()) c.fail("Undeclared entity '" + std::string(name) + "'");
    if (it->second.external) return;
    // The added 1 makes references to an empty entity count too, so their number is bounded.
    c.count_expansion(it->second.value.size() + 1);
    // The replacement goes in as it stands, with references inside it left unexpanded: Acme &amp;
    // Co keeps its &amp; here, but in content it reads Acme & Co.
    value += it->second.value;
}

// At "</".
void parser::end_tag() {
    c.p += 2;
    std::string_view name = c.read_name();
    // An entity may not close an element that was open when it was entered. At that depth
    // open.back() belongs to the text around it, so this comes before the names are compared.
    if (!c.outer.empty() && open.size() == c.outer.back().depth) not_well_formed();
    if (name != open.back().name)
        c.fail("End tag mismatch (" + std::string(name) + " != " + std::string(open.back().name) + ")");
    c.skip_space();
    if (c.p == c.end || *c.p != '>') c.fail("No close '>' on end tag");
    ++c.p;
    close_element();
}

void parser::close_element() {
    tree.close();
    // open.back() must still be there for its prefix mark, so the pop comes last. Each name in
    // declared was counted when it was pushed, so the lookup finds it.
    for (std::size_t keep = open.back().prefixes; declared.size() > keep; declared.pop_back()) {
        auto it = prefix_count.find(declared.back());
        if (--it->second == 0) prefix_count.erase(it);
    }
    open.pop_back();
}

// At '&' in character data.
void parser::reference() {
    if (c.end - c.p > 1 && c.p[1] == '#') {
        std::uint32_t code;
        std::string_view written;
        const char* amp = c.p;
        switch (c.read_char_ref(code, written)) {
            case xml_ref::ok: {
                c.check_char_ref(code, written);
                // encoded ends with this block, hence text() rather than stable_text(), which is
                // given text that lasts as long as the parse.
                std::string encoded;
                xml_append_utf8(encoded, code);
                tree.text(encoded);
                return;
            }
            case xml_ref::malformed:
                c.p = amp + 2;
                c.fail("Invalid character reference");
            case xml_ref::no_semicolon:
                c.p = amp + 2;
                while (c.p < c.end && (xml_has(*c.p, xml_word))) ++c.p;
                c.fail("No semi-colon found after entity name");
        }
    }
    ++c.p;
    std::string_view name = c.read_name();
    if (name.empty()) c.fail("Invalid name in entity");
    if (c.p == c.end || *c.p != ';') c.fail("No semi-colon found after entity name");
    ++c.p;
    if (const char* t = predefined(name)) {
        tree.stable_text(t);
        return;
    }
    auto it = c.general.find(name);
    if (it == c.general.end()) c.fail("Undeclared entity");
    if (it->second.external) return;
    // The replacement is read as content, so it may hold elements; they must
    // close within it.
    c.enter(it->second, it->first, open.size());
}

void parser::char_data() {
    const char* start = c.p;
    for (;;) {
        while (c.p < c.end && !xml_has(*c.p, xml_text_stop)) ++c.p;
        if (c.p == c.end || *c.p != ']') break;
        if (c.end - c.p >= 3 && c.p[1] == ']' && c.p[2] == '>') c.fail("String ']]>' not allowed in character data");
        ++c.p;
    }
    tree.stable_text(std::string_view(start, static_cast<std::size_t>(c.p - start)));
}

// At "<![CDATA[".
void parser::cdata() {
    const char* start = c.p + 9;
    std::string_view rest(start, static_cast<std::size_t>(c.end - start));
    // The search stays in the current text, so a section begun in an entity must end in it. What
    // lies between is passed on raw: a<b stays a<b.
    std::size_t close = rest.find("]]>");
    if (close == std::string_view::npos) {
        c.p = c.end;
        c.fail("EOF looking for CDATA section end");
    }
    tree.stable_text(rest.substr(0, close));
    c.p = start + close + 3;
}

}  // namespace

node xml_parse(std::string_view text, const option_set& options) {
    parser p(text, options);
    p.run();
    return p.tree.take_result();
}

}  // namespace config
