// Reading large files that others write (the point of sale's data files):
// opened through open_regular (files.h), so only regular files are read, and
// never with more memory than their size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

// Reads exactly size bytes at offset of fd into buf, retrying on EINTR and
// short reads. False on a read error or when the file ends first.
bool read_at(int fd, uint64_t offset, char* buf, size_t size);

// The size of the regular file open at fd now; -1 when it can't be told.
int64_t file_size_now(int fd);

}  // namespace base
