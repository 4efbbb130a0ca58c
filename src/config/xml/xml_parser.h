// The XML layer of the reader: reads decoded document text and hands what it
// finds to the tree builder. Internal to the reader.
#pragma once

#include <string_view>

#include "config/tree.h"
#include "config/xml/xml_cursor.h"
#include "config/xml/xml_reader.h"

namespace config {

// Reads text (UTF-8, LF line ends, as xml_decode gives it) and returns the
// value of its root element under options. Throws base::error
// "{description} [Ln: {line}, Col: {column}]\n" for a malformed document.
node xml_parse(std::string_view text, const option_set& options);

// At "<!DOCTYPE": reads the document type declaration with its internal
// subset and records the entities it declares in c. Fails through c.
void xml_read_doctype(xml_cursor& c);

}  // namespace config
