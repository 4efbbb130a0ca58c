// The multipart/form-data body of a form post, and the conversion of texts to
// the one-byte-per-character form (ISO 8859-1) that goes on the wire.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace exchange {

// A bytes value that is read while it is sent instead of being held whole:
// size bytes in all, handed out in order by read. read copies the next bytes
// (at most max) to buf and returns their count, 0 at the end, or -1 when
// they can't be given (the request is then given up, no complete body
// sent); rewind starts again at the first byte. contains, when set, tells
// whether the bytes hold a text (setting failed when they can't be read)
// more cheaply than reading them through.
struct value_source {
    size_t size = 0;
    std::function<void()> rewind;
    std::function<long(char* buf, size_t max)> read;
    std::function<bool(std::string_view text, bool& failed)> contains;
};

// One form field. A text value (configuration texts, which are UTF-8) is sent
// in ISO 8859-1; a bytes value (file contents such as the status string or an
// authentication key) is sent unchanged. With source set, the value is the
// source's bytes (sent unchanged) and value is not used; one field at most
// has a source.
struct form_field {
    std::string name;
    std::string value;
    bool bytes = false;
    const value_source* source = nullptr;
};
using form_fields = std::vector<form_field>;

// UTF-8 text to ISO 8859-1 bytes, one byte per character. No value when a
// character lies above U+00FF. Bytes that do not form a UTF-8 sequence are
// taken as ISO 8859-1 characters already and passed unchanged.
std::optional<std::string> to_latin1(std::string_view text);

// n bytes from the system's random source.
std::string random_bytes(size_t n);

// The body: body alone, or, when a field's value has a source, body, then
// the source's bytes, then after.
struct form_body {
    std::string boundary;
    std::string body;
    const value_source* source = nullptr;
    std::string after;

    size_t size() const { return body.size() + (source ? source->size + after.size() : 0); }
};

// The boundary for these parts: "xYzZY" unless a part contains it; then the
// k-th new choice is the Base64 form of 3k bytes from draw with every
// character other than a letter or digit replaced by "X".
std::string choose_boundary(const std::vector<std::string>& parts,
                            const std::function<std::string(size_t)>& draw = random_bytes);

// The body for fields in list order: each part is
// "Content-Disposition: form-data; name=\"{name}\"" CR LF CR LF {value}, with
// backslash and double quote in the name escaped by a backslash; parts are
// framed by "--{boundary}" lines and closed by "--{boundary}--" CR LF.
// Throws base::error "Field '{name}' holds a character that ISO-8859-1 can't
// carry" for a text value with a character above U+00FF. A source is read
// through once for every boundary tried, and rewound; when it fails, the
// result has no boundary (empty) and must not be sent.
form_body build_form_body(const form_fields& fields,
                          const std::function<std::string(size_t)>& draw = random_bytes);

}  // namespace exchange
