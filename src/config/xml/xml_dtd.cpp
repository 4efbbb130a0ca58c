// The document type declaration: its internal subset is read for the entity
// declarations; element, attribute-list and notation declarations are passed
// over, and nothing external is ever fetched.
#include "config/xml/xml_parser.h"

#include <cstring>

namespace config {

namespace {

void expect_space(xml_cursor& c, const char* what) {
    if (!c.at_space()) c.fail(what);
    c.skip_space();
}

// At a quote: passes over a quoted literal.
void skip_literal(xml_cursor& c, const char* what) {
    if (!c.at("\"") && !c.at("'")) c.fail(what);
    const char* close = static_cast<const char*>(std::memchr(c.p + 1, *c.p, static_cast<std::size_t>(c.end - c.p - 1)));
    if (!close) {
        c.p = c.end;
        c.fail("EOF found while looking for the end of a literal");
    }
    c.p = close + 1;
}

// At "SYSTEM" or "PUBLIC": passes over an external identifier.
void skip_external_id(xml_cursor& c, const char* what) {
    bool is_public = c.at("PUBLIC");
    c.p += 6;
    expect_space(c, what);
    skip_literal(c, what);
    if (is_public) {
        expect_space(c, what);
        skip_literal(c, what);
    }
}

// At '%': the name of a parameter-entity reference, p past its ';'.
std::string_view pe_name(xml_cursor& c) {
    ++c.p;
    std::string_view name = c.read_name();
    if (name.empty() || !c.at(";")) c.fail("Invalid parameter entity reference");
    ++c.p;
    return name;
}

xml_entity_table::value_type& declared_pe(xml_cursor& c, std::string_view name) {
    auto it = c.parameter.find(name);
    if (it == c.parameter.end()) c.fail("Undeclared parameter entity '%" + std::string(name) + ";'");
    return *it;
}

// At the opening quote of an entity value. Character and parameter-entity
// references are replaced now; general entity references stay as written
// until the entity is used.
void entity_value(xml_cursor& c, std::string& out) {
    char quote = *c.p++;
    for (;;) {
        if (c.p == c.end) c.fail("EOF found while looking for the end of an entity value");
        char ch = *c.p;
        if (ch == quote) {
            ++c.p;
            return;
        }
        if (ch == '%') {
            xml_entity& e = declared_pe(c, pe_name(c)).second;
            if (e.external) continue;
            c.count_expansion(e.value.size() + 1);
            out += e.value;
        } else if (ch == '&' && c.end - c.p > 1 && c.p[1] == '#') {
            std::uint32_t code;
            std::string_view written;
            if (c.read_char_ref(code, written) != xml_ref::ok) c.fail("Invalid character reference");
            c.check_char_ref(code, written);
            xml_append_utf8(out, code);
        } else {
            const char* run = c.p++;
            while (c.p < c.end && *c.p != quote && *c.p != '%' && *c.p != '&') ++c.p;
            out.append(run, c.p);
        }
    }
}

// At "<!ENTITY". The first declaration of a name binds; later ones are ignored.
void entity_declaration(xml_cursor& c) {
    const char* bad = "Invalid entity declaration";
    c.p += 8;
    expect_space(c, bad);
    bool parameter = c.at("%");
    if (parameter) {
        ++c.p;
        expect_space(c, bad);
    }
    std::string_view name = c.read_name();
    if (name.empty()) c.fail(bad);
    expect_space(c, bad);
    xml_entity e;
    if (c.at("\"") || c.at("'")) {
        entity_value(c, e.value);
    } else if (c.at("SYSTEM") || c.at("PUBLIC")) {
        skip_external_id(c, bad);
        e.external = true;
        bool spaced = c.at_space();
        c.skip_space();
        if (!parameter && spaced && c.at("NDATA")) {
            c.p += 5;
            expect_space(c, bad);
            if (c.read_name().empty()) c.fail(bad);
        }
    } else {
        c.fail(bad);
    }
    c.skip_space();
    if (!c.at(">")) c.fail(bad);
    ++c.p;
    (parameter ? c.parameter : c.general).try_emplace(std::string(name), std::move(e));
}

// At "<!" of an element, attribute-list or notation declaration.
void skip_declaration(xml_cursor& c) {
    c.p += 2;
    for (;;) {
        if (c.p == c.end) c.fail("EOF found while reading the document type declaration");
        char ch = *c.p;
        if (ch == '>') {
            ++c.p;
            return;
        }
        if (ch == '"' || ch == '\'') skip_literal(c, "Invalid declaration in document type declaration");
        else ++c.p;
    }
}

// After '['; returns past the closing ']'.
void internal_subset(xml_cursor& c) {
    const std::size_t base = c.outer.size();
    for (;;) {
        if (c.p == c.end) {
            if (c.outer.size() == base) c.fail("EOF found while reading the document type declaration");
            c.leave();
            continue;
        }
        char ch = *c.p;
        if (xml_has(ch, xml_space)) {
            c.skip_space();
        } else if (ch == ']' && c.outer.size() == base) {
            ++c.p;
            return;
        } else if (ch == '%') {
            auto& [name, e] = declared_pe(c, pe_name(c));
            // Its text is read as declarations in place of the reference.
            if (!e.external) c.enter(e, name, 0);
        } else if (c.at("<!--")) {
            c.skip_comment();
        } else if (c.at("<?")) {
            c.skip_pi();
        } else if (c.at("<!ENTITY")) {
            entity_declaration(c);
        } else if (c.at("<!ELEMENT") || c.at("<!ATTLIST") || c.at("<!NOTATION")) {
            skip_declaration(c);
        } else {
            c.fail("Invalid declaration in document type declaration");
        }
    }
}

}  // namespace

void xml_read_doctype(xml_cursor& c) {
    const char* bad = "Invalid document type declaration";
    c.p += 9;
    expect_space(c, bad);
    if (c.read_name().empty()) c.fail(bad);
    bool spaced = c.at_space();
    c.skip_space();
    if (spaced && (c.at("SYSTEM") || c.at("PUBLIC"))) {
        skip_external_id(c, bad);
        c.skip_space();
    }
    if (c.at("[")) {
        ++c.p;
        internal_subset(c);
        c.skip_space();
    }
    if (!c.at(">")) c.fail(bad);
    ++c.p;
}

}  // namespace config
