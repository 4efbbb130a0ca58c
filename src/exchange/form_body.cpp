#include "exchange/form_body.h"

#include "base/codec.h"
#include "base/error.h"
#include "base/text.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace exchange {

std::optional<std::string> to_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (len == 0 || i + len > text.size()) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        unsigned long cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        bool valid = true;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms and surrogates are not UTF-8: their bytes go as they are.
        if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            valid = false;
        if (!valid) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (cp > 0xFF) return std::nullopt;
        out += static_cast<char>(cp);
        i += len;
    }
    return out;
}

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw base::error("Can't read random bytes: " + base::errno_text(errno));
        }
        got += static_cast<size_t>(r);
    }
    return out;
}

namespace {

// Whether the source's bytes hold text; failed is set when they can't be read.
bool source_contains(const value_source& source, std::string_view text, bool& failed) {
    if (source.contains) return source.contains(text, failed);
    source.rewind();
    // The last text.size() - 1 bytes of what came before stay in front of
    // what is read next, so a text split between two reads is found too.
    const size_t keep = text.empty() ? 0 : text.size() - 1;
    std::string window(keep + 65536, '\0');
    size_t kept = 0;
    bool found = false;
    for (;;) {
        const long n = source.read(window.data() + kept, window.size() - kept);
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) break;
        const size_t filled = kept + static_cast<size_t>(n);
        if (std::string_view(window.data(), filled).find(text) != std::string_view::npos) {
            found = true;
            break;
        }
        kept = filled < keep ? filled : keep;
        std::memmove(window.data(), window.data() + filled - kept, kept);
    }
    source.rewind();
    return found;
}

// The boundary as choose_boundary chooses it, for parts and, when given, the
// source's bytes too (which follow parts.back() directly). Empty when the
// source fails.
std::string choose_boundary_with(const std::vector<std::string>& parts, const value_source* source,
                                 const std::function<std::string(size_t)>& draw) {
    std::string boundary = "xYzZY";
    for (size_t k = 1;; ++k) {
        bool clash = false;
        for (size_t i = 0; i < parts.size() && !clash; ++i) {
            clash = parts[i].find(boundary) != std::string::npos;
            // A boundary has no line end, and the field's header, which the
            // source follows, ends with one: nothing spans the two.
            if (!clash && source && i + 1 == parts.size()) {
                bool failed = false;
                clash = source_contains(*source, boundary, failed);
                if (failed) return {};
            }
        }
        if (!clash) return boundary;
        boundary = base::base64_encode(draw(3 * k));
        for (char& c : boundary)
            if (!base::is_letter_or_digit(c)) c = 'X';
    }
}

std::string escape_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string choose_boundary(const std::vector<std::string>& parts, const std::function<std::string(size_t)>& draw) {
    return choose_boundary_with(parts, nullptr, draw);
}

form_body build_form_body(const form_fields& fields, const std::function<std::string(size_t)>& draw) {
    // Values may be megabytes (an instant-sales body): each is copied once
    // into its part and once into the body, never regrown. A value with a
    // source is not copied at all: it is read while it is sent.
    std::vector<std::string> parts;
    parts.reserve(fields.size());
    size_t total = 0;
    size_t streamed = fields.size();  // the field whose value has a source
    for (size_t i = 0; i < fields.size(); ++i) {
        const form_field& field = fields[i];
        std::optional<std::string> name = to_latin1(field.name);
        std::optional<std::string> latin1;
        if (!field.bytes && !field.source) latin1 = to_latin1(field.value);
        if (!name || (!field.bytes && !field.source && !latin1))
            throw base::error("Field '" + field.name + "' holds a character that ISO-8859-1 can't carry");
        std::string part = "Content-Disposition: form-data; name=\"" + escape_name(*name) + "\"\r\n\r\n";
        if (field.source && streamed == fields.size()) {
            streamed = i;
        } else {
            const std::string& value = field.bytes || field.source ? field.value : *latin1;
            part.reserve(part.size() + value.size());
            part += value;
        }
        total += part.size();
        parts.push_back(std::move(part));
    }
    form_body out;
    const value_source* source = streamed < fields.size() ? fields[streamed].source : nullptr;
    if (source) {
        // The boundary is looked for in the source right behind its part's
        // header: the parts up to it, then the others.
        std::vector<std::string> ordered;
        ordered.reserve(parts.size());
        for (size_t i = 0; i < parts.size(); ++i)
            if (i != streamed) ordered.push_back(parts[i]);
        ordered.push_back(parts[streamed]);
        out.boundary = choose_boundary_with(ordered, source, draw);
        if (out.boundary.empty()) return out;
        out.source = source;
    } else {
        out.boundary = choose_boundary(parts, draw);
    }
    const std::string line = "--" + out.boundary;
    std::string* text = &out.body;
    text->reserve(total + (line.size() + 4) * (parts.size() + 1) + 2);
    for (size_t i = 0; i < parts.size(); ++i) {
        *text += i > 0 ? "\r\n" : "";
        *text += line;
        *text += "\r\n";
        *text += parts[i];
        if (source && i == streamed) text = &out.after;
    }
    *text += "\r\n" + line + "--\r\n";
    return out;
}

}  // namespace exchange
