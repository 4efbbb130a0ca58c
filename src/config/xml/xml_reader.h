// The XML document reader: a non-validating XML 1.0 reader that never fetches
// anything, followed by the fixed rules that turn elements, attributes and
// text into the configuration tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/tree.h"

namespace config {

struct option_set {
    std::vector<std::string> key_attributes;  // in order of preference
    std::vector<std::string> forced_lists;    // names that always make a list
    std::string content_key;                  // name of text beside children
};

// Plain files: key attribute id; item, frontoffice and client always lists.
const option_set& plain_options();
// Deciphered text: key attributes name, key, id; no forced lists.
const option_set& protected_options();

// Reads source, an XML text when it holds a '<' with a '>' somewhere after
// it, else a path. Returns the tree made from the root element. Throws
// base::error whose text ends with "\n": "File does not exist: {path}",
// "Cannot open file {path} : {reason}", or for a malformed document
// "{description} [Ln: {line}, Col: {column}]".
node read_document(const std::string& source, const option_set& options);

// Reads the XML text raw (the bytes of a document, in whatever encoding it
// declares) as read_document reads an XML text, whether or not it holds a
// '<': raw is never taken for a path.
node parse_document(std::string_view raw, const option_set& options);

}  // namespace config
