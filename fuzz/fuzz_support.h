// What the fuzz targets share: a scratch directory of their own for the
// parsers that read files, and helpers to cut an input into parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fuzz {

// A private directory under $TMPDIR (or /tmp), made once per process and
// removed with its content when the process exits normally.
inline const std::string& scratch_dir() {
    static std::string dir;
    if (dir.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        });
    }
    return dir;
}

// Replaces the file at path with bytes; aborts when that fails, since the
// target would then test nothing.
inline void write_file(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Splits input at the first separator line: what stands before it and after
// it (the second part empty when there is no separator).
inline std::pair<std::string_view, std::string_view> split_at(std::string_view input, std::string_view separator) {
    size_t at = input.find(separator);
    if (at == std::string_view::npos) return {input, {}};
    return {input.substr(0, at), input.substr(at + separator.size())};
}

// The lines of a text, cut after each line feed, each with its end.
inline std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        size_t stop = nl == std::string_view::npos ? text.size() : nl + 1;
        out.push_back(text.substr(0, stop));
        text.remove_prefix(stop);
    }
    return out;
}

// A check of a property the parser promises; a failure aborts, which
// libFuzzer reports as a crash with the input that caused it.
inline void expect(bool condition, const char* what, std::string_view detail = {}) {
    if (!condition) {
        std::fprintf(stderr, "property failed: %s\n", what);
        if (!detail.empty()) std::fprintf(stderr, "  with: %.*s\n", static_cast<int>(detail.size()), detail.data());
        std::abort();
    }
}

}  // namespace fuzz
