// The first stage of the XML reader: from the bytes of a document to UTF-8
// text with LF line ends that holds only characters XML allows.
#pragma once

#include <string>
#include <string_view>

namespace config {

// Decodes raw. The encoding comes from a byte-order mark (UTF-8, UTF-16 LE or
// BE, UCS-4 in its four byte orders), else from the first bytes (the
// autodetection patterns of XML 1.0), else from the encoding declaration of
// an XML declaration at the very start (UTF-8, UTF-16, UCS-4, ISO-8859-1,
// ISO-8859-15, windows-1252, US-ASCII and their usual aliases), else UTF-8.
// The mark itself is dropped. CR LF and a lone CR become LF.
//
// Returns a view of raw when raw needed no change, else of storage, which it
// fills. Throws base::error "{description} [Ln: {line}, Col: {column}]\n" for
// an unknown or contradicting encoding, bytes that are not valid in the
// encoding, and characters XML does not allow.
std::string_view xml_decode(std::string_view raw, std::string& storage);

}  // namespace config
