#include "base/file_reader.h"

#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

int64_t file_size_now(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

file_bytes::file_bytes(file_bytes&& other) noexcept : data(other.data), size(other.size), mapped(other.mapped) {
    other.data = nullptr;
    other.size = other.mapped = 0;
}

file_bytes& file_bytes::operator=(file_bytes&& other) noexcept {
    if (this != &other) {
        if (mapped)
            ::munmap(data, mapped);
        else
            delete[] data;
        data = other.data;
        size = other.size;
        mapped = other.mapped;
        other.data = nullptr;
        other.size = other.mapped = 0;
    }
    return *this;
}

file_bytes::~file_bytes() {
    if (mapped)
        ::munmap(data, mapped);
    else
        delete[] data;
}

std::optional<file_bytes> read_regular_bytes(const std::string& path, int* err) {
    uint64_t size = 0;
    int fd = open_regular(path, err, links::follow, &size);
    if (fd < 0) return std::nullopt;
    file_bytes out;
    if (size >= (1 << 17)) {
        void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (m != MAP_FAILED) {
            out.data = static_cast<char*>(m);
            out.mapped = size;
        }
    }
    if (!out.data) out.data = new char[size ? size : 1];
    // A mapped file is read through a small block that stays in use and
    // copied from there, so that its fresh pages are first written by this
    // process rather than by the kernel: on some virtual machines a fresh
    // page that the kernel writes costs nearly twice as much, and on a PC the
    // copy out of a block that stays in the cache costs next to nothing. The
    // block is heap memory, given back with the rest at the end of a cycle;
    // on the stack it would stay resident for good.
    constexpr size_t block_size = 1 << 14;
    const bool through_block = out.mapped != 0;
    const std::unique_ptr<char[]> block = through_block ? std::make_unique_for_overwrite<char[]>(block_size) : nullptr;
    size_t got = 0;
    while (got < size) {
        char* const to = through_block ? block.get() : out.data + got;
        const size_t want = through_block ? std::min(block_size, size - got) : size - got;
        ssize_t n = ::read(fd, to, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (err) *err = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;  // shortened meanwhile
        if (through_block) std::memcpy(out.data + got, block.get(), static_cast<size_t>(n));
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.size = got;
    if (err) *err = 0;
    return out;
}

bool read_at(int fd, uint64_t offset, char* buf, size_t size) {
    while (size > 0) {
        ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        buf += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace base
