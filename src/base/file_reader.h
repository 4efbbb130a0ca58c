// Reading large files that others write (the point of sale's data files):
// opened through open_regular (files.h), so only regular files are read, and
// never with more memory than their size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Bytes read whole, in a buffer of their size. A large one is mapped with
// its pages made present at once (cheaper than a fault for each while the
// file is read into it) and given back to the system when it goes.
struct file_bytes {
    file_bytes() = default;
    file_bytes(file_bytes&& other) noexcept;
    file_bytes& operator=(file_bytes&& other) noexcept;
    ~file_bytes();

    char* data = nullptr;
    size_t size = 0;
    size_t mapped = 0;  // the mapping's length; 0 when data is from new[]
    std::string_view view() const { return {data, size}; }
};
// Reads the regular file at path: the bytes it holds when it is opened (what
// is appended meanwhile is left for the next read). nullopt with *err (an
// errno value, as open_regular gives) when it can't be opened or read.
std::optional<file_bytes> read_regular_bytes(const std::string& path, int* err = nullptr);

// Reads exactly size bytes at offset of fd into buf, retrying on EINTR and
// short reads. False on a read error or when the file ends first.
bool read_at(int fd, uint64_t offset, char* buf, size_t size);

// The size of the regular file open at fd now; -1 when it can't be told.
int64_t file_size_now(int fd);

}  // namespace base
