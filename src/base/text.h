// Character classes of the texts the agent reads, in ASCII whatever the
// locale. The white-space classes differ on purpose: each reader keeps the
// set its format has always had (a line of tool output has no line feed
// left in it, the configuration checks count a vertical tab, sales files
// don't).
#pragma once

#include <string_view>
#include <vector>

namespace base {

// '0' to '9'.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A digit, 'a' to 'f' or 'A' to 'F'.
constexpr bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 'A' to 'Z' and 'a' to 'z'.
constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr bool is_letter_or_digit(char c) { return is_letter(c) || is_digit(c); }

// A letter, a digit or '_': the characters of a shell variable's name.
constexpr bool is_word_char(char c) { return is_letter_or_digit(c) || c == '_'; }

// Space and tab.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Space, tab, carriage return and form feed: white space inside one line,
// where the line feed has already ended the line.
constexpr bool is_inline_space(char c) { return is_blank(c) || c == '\r' || c == '\f'; }

// Space, tab, line feed, carriage return and form feed. A vertical tab is
// not white space here.
constexpr bool is_space(char c) { return is_inline_space(c) || c == '\n'; }

// is_space and the vertical tab: what isspace() takes in the "C" locale.
constexpr bool is_c_space(char c) { return is_space(c) || c == '\v'; }

// The letter in lower case; any other character as it is.
constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// text without the characters of a class (one of the above) at either end.
constexpr std::string_view trim(std::string_view text, bool (*in_class)(char)) {
    size_t b = 0, e = text.size();
    while (b < e && in_class(text[b])) ++b;
    while (e > b && in_class(text[e - 1])) --e;
    return text.substr(b, e - b);
}

// text without the characters of a class at its end.
constexpr std::string_view trim_end(std::string_view text, bool (*in_class)(char)) {
    size_t e = text.size();
    while (e > 0 && in_class(text[e - 1])) --e;
    return text.substr(0, e);
}

// The runs of text between characters of a class, in order; none for a
// text of such characters only.
inline std::vector<std::string_view> split_words(std::string_view text, bool (*in_class)(char)) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && in_class(text[i])) ++i;
        const size_t b = i;
        while (i < text.size() && !in_class(text[i])) ++i;
        if (i > b) words.push_back(text.substr(b, i - b));
    }
    return words;
}

}  // namespace base
