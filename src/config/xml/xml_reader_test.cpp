/*
 * Runs whole documents through read_document() and compares what comes back, as text, with an
 * expected string. outcome() turns a tree or a thrown error into one string, so a table can hold
 * good and malformed input alike. Value rules, markup and document type declarations go through
 * check_trees(), which reads a case under both option sets; encodings, limits and the choice
 * between text and path are tested with the plain set alone. Fault messages carry their position,
 * so moving the point at which the parser notices a fault breaks these tests.
 */
#include "config/xml/xml_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/test_host.h"

namespace {

using namespace std::string_literals;

using config::option_set;

// The tree as describe() renders it, or "error: " and the exact error text.
std::string outcome(const std::string& source, const option_set& options = config::plain_options()) {
    try {
        return config::describe(config::read_document(source, options));
    } catch (const base::error& e) {
        return std::string("error: ") + e.what();
    }
}

struct tree_case {
    const char* xml;
    const char* plain;
    const char* protect = nullptr;  // when the protected option set gives another tree
};

void check_trees(const std::vector<tree_case>& cases) {
    for (const tree_case& c : cases) {
        EXPECT_EQ(outcome(c.xml), c.plain) << c.xml;
        EXPECT_EQ(outcome(c.xml, config::protected_options()), c.protect ? c.protect : c.plain) << c.xml;
    }
}

// Text that is just white space is dropped and other text is kept exactly. Comments and processing
// instructions do not split a run, so 12, 34 and 56 around them give 123456, while a child element
// does: t and u on its two sides become two entries of content. An attribute a with 1 and a child
// a with 2 give the list 1, 2, but an attribute written twice keeps its last value.
TEST(XmlReader, ValueRules) {
    // The frontoffice cases trace the folding. Under the plain set one frontoffice is still a
    // list, and with id 7 that list becomes a map with the key 7 and id taken out of the entry;
    // under the protected set a single one is no list and keeps its id. Two entries fold only if
    // both have a key, and of two with the same key the later wins. An entry with name n and id i
    // is filed under i by the plain set and under n by the protected one.
    check_trees({
        {R"(<config>
  <tray_application refresh_rate_new="300">
    <sync_time>06:30</sync_time>
    <sync_time>23:00</sync_time>
    <rsync_passwd>pw</rsync_passwd>
  </tray_application>
  <frontoffices>
    <frontoffice type="QV::Client::Tabelon" active="1">
      <dir>/srv/pos</dir>
      <quorvel company="acme" store="12"/>
    </frontoffice>
  </frontoffices>
</config>)",
         R"({frontoffices: {frontoffice: [{active: "1", dir: "/srv/pos", quorvel: {company: "acme", store: "12"}, type: "QV::Client::Tabelon"}]}, tray_application: {refresh_rate_new: "300", rsync_passwd: "pw", sync_time: ["06:30", "23:00"]}})",
         R"({frontoffices: {frontoffice: {active: "1", dir: "/srv/pos", quorvel: {company: "acme", store: "12"}, type: "QV::Client::Tabelon"}}, tray_application: {refresh_rate_new: "300", rsync_passwd: "pw", sync_time: ["06:30", "23:00"]}})"},
        // Text: kept exactly, blank runs dropped, runs beside children under content.
        {"<r><company>  Acme  </company><host>\n    srv\n  </host></r>",
         R"({company: "  Acme  ", host: "\n    srv\n  "})"},
        {"<r><a></a><b/><c>  \n\t </c></r>", "{a: {}, b: {}, c: {}}"},
        {R"(<r><e x="1">t</e></r>)", R"({e: {content: "t", x: "1"}})"},
        {"<r><e>t<b/>u</e></r>", R"({e: {b: {}, content: ["t", "u"]}})"},
        {"<r><e>t<b/> \n </e></r>", R"({e: {b: {}, content: "t"}})"},
        {"<r>hello</r>", R"("hello")"},
        {"<r/>", "{}"},
        {"<r>  </r>", "{}"},
        {"<r><n>12<!-- x -->34<?pi y?>56</n></r>", R"({n: "123456"})"},
        {"<r><![CDATA[a<b]]></r>", R"("a<b")"},
        {"<r>a<![CDATA[ & ]]>b</r>", R"("a & b")"},
        // Attributes and children are interchangeable; repetition makes lists.
        {R"(<r a="1"><a>2</a></r>)", R"({a: ["1", "2"]})"},
        {R"(<r a="1" a="2"/>)", R"({a: "2"})"},
        {"<r><sync_time>06:30</sync_time><sync_time>23:00</sync_time></r>", R"({sync_time: ["06:30", "23:00"]})"},
        {"<r><item>a</item><client>c</client></r>", R"({client: ["c"], item: ["a"]})", R"({client: "c", item: "a"})"},
        {"<r><anon>1</anon><anon>2</anon></r>", R"(["1", "2"])"},
        {"<r><anon>1</anon></r>", R"({anon: "1"})"},
        {"<r><x><anon>1</anon><anon>2</anon></x></r>", R"({x: [["1", "2"]]})"},
        // Folding by key attributes.
        {R"(<r><fos><frontoffice type="T"/></fos></r>)", R"({fos: {frontoffice: [{type: "T"}]}})",
         R"({fos: {frontoffice: {type: "T"}}})"},
        {R"(<r><fos><frontoffice id="7" type="A"/></fos></r>)", R"({fos: {frontoffice: {7: {type: "A"}}}})",
         R"({fos: {frontoffice: {id: "7", type: "A"}}})"},
        {"<r><fos><frontoffice><id>7</id><type>A</type></frontoffice></fos></r>",
         R"({fos: {frontoffice: {7: {type: "A"}}}})", R"({fos: {frontoffice: {id: "7", type: "A"}}})"},
        {R"(<r><fos><frontoffice id="7" type="A"/><frontoffice type="B"/></fos></r>)",
         R"({fos: {frontoffice: [{id: "7", type: "A"}, {type: "B"}]}})"},
        {R"(<r><fos><frontoffice name="x" type="A"/><frontoffice id="7" type="B"/></fos></r>)",
         R"({fos: {frontoffice: [{name: "x", type: "A"}, {id: "7", type: "B"}]}})",
         R"({fos: {frontoffice: {7: {type: "B"}, x: {type: "A"}}}})"},
        {R"(<r><fos><frontoffice id="7" type="A"/><frontoffice id="7" type="B"/></fos></r>)",
         R"({fos: {frontoffice: {7: {type: "B"}}}})"},
        {R"(<r><fo name="n" id="i"/><fo id="j"/></r>)", R"({fo: {i: {name: "n"}, j: {}}})",
         R"({fo: {j: {}, n: {id: "i"}}})"},
        {"<r><m><id><x/></id></m><m><id>2</id></m></r>", R"({m: [{id: {x: {}}}, {id: "2"}]})"},
        {R"(<r><ms><map id="1" v="a"/><map id="2">b</map></ms></r>)",
         R"({ms: {map: {1: {v: "a"}, 2: {content: "b"}}}})"},
        {R"(<r><m id="1"/><m>text</m></r>)", R"({m: [{id: "1"}, "text"]})"},
    });
}

// White space typed in an attribute value becomes one space per character, and CR LF counts as one
// because line ends are settled during decoding; a line feed written as &#10; survives. An '&'
// that starts no reference stays in an attribute value, though the same a & b in content is one of
// the Faults.
TEST(XmlReader, MarkupAndReferences) {
    // Namespace declarations stay in the tree as attributes, and names keep their prefixes. The
    // prefix xml needs no declaration. With one blank before it, an XML declaration is a plain
    // processing instruction and its version 2.0 is not looked at. Two dashes inside a comment are
    // accepted here, while three dashes at its end are a fault.
    check_trees({
        {"<r a=\"one\ntwo\" b=\"x\r\ny\" c=\"t\tu\" d='\"q\"' e = 'sp  aced ' />",
         R"({a: "one two", b: "x y", c: "t u", d: "\"q\"", e: "sp  aced "})"},
        {R"(<r><e>a &amp; b</e><f v="a & b"/></r>)", R"({e: "a & b", f: {v: "a & b"}})"},
        {R"(<r a="&#65;&#x42;&lt;&quot;&apos;&gt;&amp;">&#233;&#x1D11E;&lt;&gt;&quot;&apos;</r>)",
         R"({a: "AB<\"'>&", content: "é𝄞<>\"'"})"},
        {R"(<r a="&" b="&x y;" c="&#;" d="&a.b;" e="&#12" f="x&#10;y&#9;z"/>)",
         R"({a: "&", b: "&x y;", c: "&#;", d: "&a.b;", e: "&#12", f: "x\ny\tz"})"},
        {"<r>\r\n<a>x\ry\r\nz</a>\r</r>", R"({a: "x\ny\nz"})"},
        // Lenient names: any name character may come first.
        {"<r><1a>x</1a><-b.c/><_d/><é>e</é></r>", R"({-b.c: {}, 1a: "x", _d: {}, é: "e"})"},
        {R"(<r xmlns:q="urn:q" xmlns="urn:d"><q:a q:b="1">x</q:a><xml:c xml:lang="en"/></r>)",
         R"({q:a: {content: "x", q:b: "1"}, xml:c: {xml:lang: "en"}, xmlns: "urn:d", xmlns:q: "urn:q"})"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<!-- c -->\n<?pi data?>\n"
         "<r/>\n<!-- after -->\n<?pi?>\n",
         "{}"},
        {"<?xml version='1.0'?><r/>", "{}"},
        // An XML declaration elsewhere than at the very start is an ordinary PI.
        {" <?xml version=\"2.0\"?><r/>", "{}"},
        {"<r><?xml version=\"9\"?></r>", "{}"},
        {"<r>x<!-- a -- b -->y</r>", R"("xy")"},
    });
}

// One entity, two readings: the replacement text Acme &amp; Co is parsed again in content and
// gives Acme & Co, but goes into an attribute value as it stands. Replacement text may hold
// elements in content, and may refer to entities declared after it, since references are resolved
// at the point of use. Of two declarations of e the first holds.
TEST(XmlReader, DocumentTypeDeclaration) {
    // External entities add nothing, so [&ext;&pub;] comes out as []. Parameter entities and
    // character references are resolved while a declaration is read: in the value of f, %n;
    // becomes N, &#33; becomes ! and &#60; becomes '<', so its use yields the text N! and an
    // element g. Element, attribute list and notation declarations are read past; the attribute
    // default does not show up in the tree, and the '>' inside its quotes does not end the
    // declaration.
    check_trees({
        {R"(<!DOCTYPE r [<!ENTITY co "Acme &amp; Co">]><r><a>x&co;y</a><b v="&co;"/></r>)",
         R"({a: "xAcme & Coy", b: {v: "Acme &amp; Co"}})"},
        {R"(<!DOCTYPE r [<!ENTITY fo "<frontoffice type='T'/>">]><r><fos>&fo;&fo;</fos></r>)",
         R"({fos: {frontoffice: [{type: "T"}, {type: "T"}]}})", R"({fos: {frontoffice: [{type: "T"}, {type: "T"}]}})"},
        {R"(<!DOCTYPE r [<!ENTITY a "1&b;3"><!ENTITY b "2"><!ENTITY e "1"><!ENTITY e "2">]><r><a>&a;</a><e>&e;</e></r>)",
         R"({a: "123", e: "1"})"},
        {R"(<!DOCTYPE r SYSTEM "r.dtd" [
  <!ENTITY ext SYSTEM "file:///etc/passwd">
  <!ENTITY pub PUBLIC "-//x//EN" "http://x.test/e">
  <!ENTITY img SYSTEM "i.png" NDATA png>
  <!ENTITY % pe SYSTEM "p.dtd">
  %pe;
]><r a="[&ext;]">[&ext;&pub;]</r>)",
         R"({a: "[]", content: "[]"})"},
        {R"(<!DOCTYPE r [
  <!ENTITY % decl "<!ENTITY e 'from pe'>">
  %decl;
  <!ENTITY % n "N">
  <!ENTITY f "%n;&#33;&#60;g/>">
]><r><a>&e;</a><b>&f;</b></r>)",
         R"({a: "from pe", b: {content: "N!", g: {}}})"},
        {R"(<!DOCTYPE r PUBLIC "-//q//DTD//EN" "q.dtd" [
  <!-- declarations that have no effect -->
  <?pi x?>
  <!ELEMENT r (#PCDATA|a)*>
  <!ATTLIST r x CDATA "d>efault" y (a|b) 'a'>
  <!NOTATION png SYSTEM "image/png">
]>
<r/>)",
         "{}"},
        {"<!DOCTYPE r><r>x</r>", R"("x")"},
    });
}

// Every malformed document fails with its description and the place where
// the fault was found: line from 1, characters already read on that line.
TEST(XmlReader, Faults) {
    // Columns count characters and not bytes: after two é the mismatched end tag x is reported at
    // column 8, where bytes would give 10. CR LF and a lone CR each end one line. A fault found
    // inside an entity is placed just behind its reference in the document, column 38 in both
    // cases with entity e. Prefix checks wait for the whole tag, so an undeclared prefix is placed
    // behind the closing '>'.
    struct {
        const char* xml;
        const char* error;
    } cases[] = {
        {"<!-- only a comment -->", "Document requires an element [Ln: 1, Col: 23]\n"},
        {"text <r/>", "Document requires an element [Ln: 1, Col: 0]\n"},
        {"<r/><s/>", "Only Comments, PIs and whitespace allowed at end of document [Ln: 1, Col: 4]\n"},
        {"<r/>\ntext", "Only Comments, PIs and whitespace allowed at end of document [Ln: 2, Col: 0]\n"},
        {"<r>< a/></r>", "Invalid element name [Ln: 1, Col: 4]\n"},
        {"<r><!x></r>", "Invalid element name [Ln: 1, Col: 4]\n"},
        {R"(<r><a x="1"y="2"/></r>)", "No close element tag [Ln: 1, Col: 11]\n"},
        {R"(<r><a x="1"/ ></r>)", "No close element tag [Ln: 1, Col: 11]\n"},
        {"<r a></r>", "No '=' in Attribute [Ln: 1, Col: 4]\n"},
        {"<r a=1></r>", "Invalid quote token [Ln: 1, Col: 5]\n"},
        {R"(<r a="1>)", "EOF found while looking for the end of attribute value [Ln: 1, Col: 8]\n"},
        {R"(<r a="x<y"/>)", "< character not allowed in attribute values [Ln: 1, Col: 7]\n"},
        {"<r>\n  <a>", "No close tag marker [Ln: 2, Col: 5]\n"},
        {"<r>\n  <a>\n  </b>\n</r>", "End tag mismatch (b != a) [Ln: 3, Col: 5]\n"},
        {"<r></r x>", "No close '>' on end tag [Ln: 1, Col: 7]\n"},
        {"<r>a & b</r>", "Invalid name in entity [Ln: 1, Col: 6]\n"},
        {"<r>&amp</r>", "No semi-colon found after entity name [Ln: 1, Col: 7]\n"},
        {"<r>&#65</r>", "No semi-colon found after entity name [Ln: 1, Col: 7]\n"},
        {"<r>&nope;</r>", "Undeclared entity [Ln: 1, Col: 9]\n"},
        {R"(<r a="&nope;"/>)", "Undeclared entity 'nope' [Ln: 1, Col: 12]\n"},
        {"<r>&#0;</r>", "Character reference &#0; refers to an illegal XML character (U+0000) [Ln: 1, Col: 7]\n"},
        {R"(<r a="&#xFFFE;"/>)",
         "Character reference &#xFFFE; refers to an illegal XML character (U+FFFE) [Ln: 1, Col: 14]\n"},
        {"<r>&#99999999;</r>",
         "Character reference &#99999999; refers to an illegal XML character (beyond U+10FFFF) [Ln: 1, Col: 14]\n"},
        {"<r>a]]>b</r>", "String ']]>' not allowed in character data [Ln: 1, Col: 4]\n"},
        {"<r><!-- x </r>", "End of data seen while looking for close comment marker [Ln: 1, Col: 14]\n"},
        {"<r><!-- x ---></r>", "Invalid comment (dash) [Ln: 1, Col: 11]\n"},
        {"<r><![CDATA[x</r>", "EOF looking for CDATA section end [Ln: 1, Col: 17]\n"},
        {R"(<?xml version="1.1"?><r/>)", "Only XML version 1.0 supported. Saw: '1.1' [Ln: 1, Col: 19]\n"},
        {"<r><a$b/></r>", "Name <a$b> does not match NameChar production [Ln: 1, Col: 7]\n"},
        {R"(<r><a x×="1"/></r>)", "Name <x×> does not match NameChar production [Ln: 1, Col: 8]\n"},
        {"<r><p:a/></r>", "Undeclared prefix: p [Ln: 1, Col: 9]\n"},
        {R"(<r><a xmlns:q="u"/><b q:x="1"/></r>)", "Undeclared prefix: q [Ln: 1, Col: 31]\n"},
        {"<r><a:b:c/></r>", "Invalid QName: a:b:c [Ln: 1, Col: 11]\n"},
        {"<r><:a/></r>", "Invalid QName: :a [Ln: 1, Col: 8]\n"},
        // Faults the table leaves open, in the same form.
        {"<r>\n<a>&#;</a></r>", "Invalid character reference [Ln: 2, Col: 5]\n"},
        {R"(<?xml encoding="UTF-8"?><r/>)", "XML declaration without version [Ln: 1, Col: 24]\n"},
        {R"(<?xml version="1.0" standalone="maybe"?><r/>)",
         "Invalid standalone declaration: 'maybe' [Ln: 1, Col: 38]\n"},
        {"<r><?pi </r>", "EOF found while looking for the end of a processing instruction [Ln: 1, Col: 12]\n"},
        {"<!DOCTYPE r><!DOCTYPE r><r/>", "Only one document type declaration allowed [Ln: 1, Col: 12]\n"},
        {"<!DOCTYPE r [<!FOO>]><r/>", "Invalid declaration in document type declaration [Ln: 1, Col: 13]\n"},
        {"<!DOCTYPE r [<!ENTITY e>]><r/>", "Invalid entity declaration [Ln: 1, Col: 23]\n"},
        {"<!DOCTYPE r [%p;]><r/>", "Undeclared parameter entity '%p;' [Ln: 1, Col: 16]\n"},
        {R"(<!DOCTYPE r [<!ENTITY e "<x>">]><r>&e;</x></r>)",
         "Entity 'e' does not hold whole elements [Ln: 1, Col: 38]\n"},
        {R"(<!DOCTYPE r [<!ENTITY e "<x>">]><r>&e;</r>)", "Entity 'e' does not hold whole elements [Ln: 1, Col: 38]\n"},
        {"<r>\xFF</r>", "Invalid UTF-8 byte sequence [Ln: 1, Col: 3]\n"},
        {"<r>\xED\xA0\x80</r>", "Invalid UTF-8 byte sequence [Ln: 1, Col: 3]\n"},
        {"<r>é\x01</r>", "Character U+0001 is not allowed in an XML document [Ln: 1, Col: 4]\n"},
        {"<r>éé</x>", "End tag mismatch (x != r) [Ln: 1, Col: 8]\n"},
        {"<r>\r\n<a>\r</b>", "End tag mismatch (b != a) [Ln: 3, Col: 3]\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.xml), std::string("error: ") + c.error) << c.xml;
        // The option set shapes the tree and not the parsing, so the messages must be the same
        // under both.
        EXPECT_EQ(outcome(c.xml, config::protected_options()), std::string("error: ") + c.error) << c.xml;
    }
}

// Splits code units into bytes by hand, so a test does not depend on the machine's byte order:
// U+00E9 becomes E9 00 in little-endian and 00 E9 in big-endian. A character beyond U+FFFF arrives
// as two units from the literal, and a lone surrogate passes unchanged, which the case for an
// invalid surrogate relies on.
std::string utf16(std::u16string_view text, bool little_endian, bool mark) {
    std::string out;
    if (mark) out += little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t u : text) {
        char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out += little_endian ? lo : hi;
        out += little_endian ? hi : lo;
    }
    return out;
}

std::string ucs4_big_endian(std::u32string_view text) {
    // The length is given because the mark starts with zero bytes, at which a plain literal would
    // end as an empty string.
    std::string out("\x00\x00\xFE\xFF", 4);
    for (char32_t c : text)
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((c >> shift) & 0xFF);
    return out;
}

// Reads one document in both byte orders, with and without a mark; without it the first bytes tell
// the encoding. The single-byte cases use bytes whose meaning depends on the declared name: the
// euro sign is 0x80 in windows-1252 and 0xA4 in ISO-8859-15. A declared name that contradicts the
// mark or the bytes is refused rather than preferred.
TEST(XmlReader, Encodings) {
    const std::u16string doc16 = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<r a=\"é\">\U0001D11E</r>";
    const char* tree16 = R"({a: "é", content: "𝄞"})";
    struct {
        // A std::string and not a pointer, since the wide encodings and some bad names hold zero
        // bytes.
        std::string bytes;
        std::string result;
    } cases[] = {
        {"\xEF\xBB\xBF<r>é</r>", R"("é")"},
        {utf16(doc16, true, true), tree16},
        {utf16(doc16, false, true), tree16},
        {utf16(doc16, true, false), tree16},
        {utf16(doc16, false, false), tree16},
        {utf16(u"<r>x</r>", true, true), R"("x")"},
        {ucs4_big_endian(U"<r>\U0001D11E</r>"), R"("𝄞")"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xE9\">caf\xE9</r>", R"({a: "é", content: "café"})"},
        {"<?xml version=\"1.0\" encoding='latin1'?><r>\xFC</r>", R"("ü")"},
        {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>\x80</r>", R"("€")"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><r>\xA4</r>", R"("€")"},
        {"<?xml version=\"1.0\" encoding=\"us-ascii\"?><r>plain</r>", R"("plain")"},
        {"<?xml version=\"1.0\" encoding=\"us-ascii\"?>\n<r>caf\xE9</r>",
         "error: Byte 0xE9 is not valid in US-ASCII [Ln: 2, Col: 6]\n"},
        {"<?xml version=\"1.0\" encoding=\"KOI8-R\"?><r/>", "error: Unsupported encoding 'KOI8-R' [Ln: 1, Col: 0]\n"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>",
         "error: Encoding 'ISO-8859-1' does not match the encoding of the document's bytes [Ln: 1, Col: 0]\n"},
        {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>",
         "error: Encoding 'UTF-16' does not match the encoding of the document's bytes [Ln: 1, Col: 0]\n"},
        {utf16(u"<r>\n é</x>", true, true), "error: End tag mismatch (x != r) [Ln: 2, Col: 5]\n"},
        {utf16(u"<r>\xD800</r>", true, true), "error: Invalid UTF-16 surrogate [Ln: 1, Col: 3]\n"},
        {std::string("\x4C\x6F\xA7\x94<r/>"), "error: Unsupported encoding 'EBCDIC' [Ln: 1, Col: 0]\n"},
        // A name that no encoding can have is not echoed: its bytes (a zero
        // byte cuts the message short) would reach the agent log.
        {"<?xml version=\"1.0\" encoding=\"ISO-8\0\0\0=859-1\"?><r/>"s,
         "error: Invalid encoding name [Ln: 1, Col: 0]\n"},
        {"<?xml version=\"1.0\" encoding=\"I\xFF\x01\"?><r/>", "error: Invalid encoding name [Ln: 1, Col: 0]\n"},
        {"<?xml version=\"1.0\" encoding=\"ISO 8859-1\"?><r/>", "error: Invalid encoding name [Ln: 1, Col: 0]\n"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"\0\"?><r/>"s, "error: Invalid encoding name [Ln: 1, Col: 0]\n"},
        {utf16(u"<?xml version=\"1.0\" encoding=\"\0\"?><r/>"s, true, true),
         "error: Invalid encoding name [Ln: 1, Col: 0]\n"},
        {"<?xml version=\"1.0\" encoding=\"x-1.2_3\"?><r/>", "error: Unsupported encoding 'x-1.2_3' [Ln: 1, Col: 0]\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes), c.result) << c.bytes;
}

// A hostile document costs bounded time and memory, and fails as a reader
// error rather than a crash.
TEST(XmlReader, Limits) {
    // Each of the nine levels refers ten times to the one below, so l9 stands for 10^9 copies of
    // lol, about 3 GB. The references are kept unexpanded in the declarations; the cost arises in
    // the content and is cut off at 10485760 bytes.
    std::string laughs = "<!DOCTYPE r [<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><r>&l9;</r>";
    EXPECT_EQ(outcome(laughs), "error: Entity expansion exceeds the limit of 10485760 bytes [Ln: 1, Col: 535]\n");

    // The same limit through an attribute value, which copies replacement text without entering
    // the entity: 200 references of 100000 bytes would make 20 million.
    std::string big = "<!DOCTYPE r [<!ENTITY b \"" + std::string(100000, 'x') + "\">]><r a=\"";
    for (int i = 0; i < 200; ++i) big += "&b;";
    big += "\"/>";
    EXPECT_EQ(outcome(big).substr(0, 53), "error: Entity expansion exceeds the limit of 10485760");

    // Two entities that refer to each other may be declared; the loop is a fault when &a; is used
    // and comes round to a again.
    EXPECT_EQ(outcome(R"(<!DOCTYPE r [<!ENTITY a "x&b;"><!ENTITY b "y&a;">]><r>&a;</r>)"),
              "error: Recursive entity reference 'a' [Ln: 1, Col: 57]\n");
    // &#37; turns into '%' while the value is read, so the replacement text of a is a reference to
    // a itself.
    EXPECT_EQ(outcome(R"(<!DOCTYPE r [<!ENTITY % a "&#37;a;"> %a;]><r/>)"),
              "error: Recursive entity reference 'a' [Ln: 1, Col: 40]\n");

    // e0 to e70, each after the first referring to the one before. e60 opens 61 entities within
    // one another, e70 would open 71; the limit of 64 lies between.
    std::string chain = "<!DOCTYPE r [<!ENTITY e0 \"end\">";
    for (int i = 1; i <= 70; ++i)
        chain += "<!ENTITY e" + std::to_string(i) + " \"&e" + std::to_string(i - 1) + ";\">";
    std::string shallow = chain + "]><r>&e60;</r>", deep = chain + "]><r>&e70;</r>";
    EXPECT_EQ(outcome(shallow), R"("end")");
    EXPECT_EQ(outcome(deep).substr(0, 55), "error: Entity references nested deeper than 64 levels [");

    auto nested = [](int levels) {
        std::string x;
        for (int i = 0; i < levels; ++i) x += "<a>";
        x += "v";
        for (int i = 0; i < levels; ++i) x += "</a>";
        return x;
    };
    std::string expected = R"("v")";
    // The root's own name is not part of the tree, so 1000 levels give 999 maps around the
    // innermost text.
    for (int i = 1; i < 1000; ++i) expected = "{a: " + expected + "}";
    EXPECT_EQ(outcome(nested(1000)), expected);
    // The 1000 open tags take 3000 characters, and the next element is refused once its name is
    // read, two characters on. A hundred times the depth fails at the same place, so reading stops
    // there and does not go through the rest.
    EXPECT_EQ(outcome(nested(1001)), "error: Elements nested deeper than 1000 levels [Ln: 1, Col: 3002]\n");
    EXPECT_EQ(outcome(nested(100000)), "error: Elements nested deeper than 1000 levels [Ln: 1, Col: 3002]\n");
}

TEST(XmlReader, SourceIsTextOrPath) {
    testing_support::temp_dir dir;
    std::string file = dir.write("etc/config.xml", "<config>\n  <a x=\"1\">t</a>\n</config>\n");
    EXPECT_EQ(outcome(file), R"({a: {content: "t", x: "1"}})");
    // An empty file exists, so the fault is the parser's and not a missing file.
    EXPECT_EQ(outcome(dir.write("empty.xml", "")), "error: Document requires an element [Ln: 1, Col: 0]\n");
    EXPECT_EQ(outcome(dir.path + "/missing.xml"), "error: File does not exist: " + dir.path + "/missing.xml\n");
    EXPECT_EQ(outcome(file + "/below"), "error: File does not exist: " + file + "/below\n");
    // Deciphered garbage can be any text, a name too long for the system too.
    const std::string long_name(300, 'g');
    EXPECT_EQ(outcome(long_name), "error: File does not exist: " + long_name + "\n");
    // The explicit length keeps the zero byte in the source. The message shows it as a backslash
    // and 0, so the text behind it is not lost.
    EXPECT_EQ(outcome(std::string("ab\0cd", 5)), "error: File does not exist: ab\\0cd\n");
    EXPECT_EQ(outcome(std::string("\0", 1)), "error: File does not exist: \\0\n");
    // A directory passes the lookup and fails on reading, which brings the system's reason into
    // the message.
    EXPECT_EQ(outcome(dir.path + "/etc"), "error: Cannot open file " + dir.path + "/etc : Is a directory\n");
    // Text needs a '<' with a '>' after it; anything else names a file.
    EXPECT_EQ(outcome(""), "error: File does not exist: \n");
    EXPECT_EQ(outcome("a<b"), "error: File does not exist: a<b\n");
    EXPECT_EQ(outcome("b>a<"), "error: File does not exist: b>a<\n");
    EXPECT_EQ(outcome("<r>"), "error: No close tag marker [Ln: 1, Col: 3]\n");
}

}  // namespace
