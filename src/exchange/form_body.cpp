#include "exchange/form_body.h"

#include "base/codec.h"
#include "base/error.h"

#include <cerrno>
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

std::string choose_boundary(const std::vector<std::string>& parts, const std::function<std::string(size_t)>& draw) {
    std::string boundary = "xYzZY";
    for (size_t k = 1;; ++k) {
        bool clash = false;
        for (const auto& part : parts) {
            if (part.find(boundary) != std::string::npos) {
                clash = true;
                break;
            }
        }
        if (!clash) return boundary;
        boundary = base::base64_encode(draw(3 * k));
        for (char& c : boundary) {
            bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum) c = 'X';
        }
    }
}

static std::string escape_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

form_body build_form_body(const form_fields& fields, const std::function<std::string(size_t)>& draw) {
    // Values may be megabytes (an instant-sales body): each is copied once
    // into its part and once into the body, never regrown.
    std::vector<std::string> parts;
    parts.reserve(fields.size());
    size_t total = 0;
    for (const auto& field : fields) {
        std::optional<std::string> name = to_latin1(field.name);
        std::optional<std::string> latin1;
        if (!field.bytes) latin1 = to_latin1(field.value);
        if (!name || (!field.bytes && !latin1))
            throw base::error("Field '" + field.name + "' holds a character that ISO-8859-1 can't carry");
        const std::string& value = field.bytes ? field.value : *latin1;
        std::string part = "Content-Disposition: form-data; name=\"" + escape_name(*name) + "\"\r\n\r\n";
        part.reserve(part.size() + value.size());
        part += value;
        total += part.size();
        parts.push_back(std::move(part));
    }
    form_body out;
    out.boundary = choose_boundary(parts, draw);
    const std::string line = "--" + out.boundary;
    out.body.reserve(total + (line.size() + 4) * (parts.size() + 1) + 2);
    for (size_t i = 0; i < parts.size(); ++i) {
        out.body += i > 0 ? "\r\n" : "";
        out.body += line;
        out.body += "\r\n";
        out.body += parts[i];
    }
    out.body += "\r\n" + line + "--\r\n";
    return out;
}

}  // namespace exchange
