// An instant-sales body that is read while it is sent instead of being held:
// texts held elsewhere, and runs of bytes of a sales file (records or rows)
// read again from the file. Each set of runs is checked against the MD5 its
// bytes had when the upload was put together, so a body never carries other
// bytes than those its keys were made from: a mismatch, or a file that ends
// early, fails the source and with it the request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "exchange/form_body.h"

namespace integrators {

inline constexpr uint32_t no_extent = ~uint32_t(0);

// A run of bytes of a file; runs of one set are chained in file order.
struct file_extent {
    uint64_t offset = 0, size = 0;
    uint32_t next = no_extent;
};

struct upload_body {
    // fd: the file the runs are read from, open for reading; extents: the
    // runs. Both must outlive the body, which must stay where it is.
    upload_body(int fd, const std::vector<file_extent>& extents);
    upload_body(const upload_body&) = delete;
    upload_body& operator=(const upload_body&) = delete;

    void add_text(std::string_view text);
    // The runs chained from first (size bytes in all), whose bytes digest to md5.
    void add_runs(uint32_t first, uint64_t size, const unsigned char* md5);

    exchange::value_source source;

    struct part {
        std::string_view text;
        uint32_t first = no_extent;
        const unsigned char* md5 = nullptr;  // set for runs
    };
    int fd;
    const std::vector<file_extent>& extents;
    std::vector<part> parts;
    // Where reading stands.
    size_t part_at = 0;
    uint32_t extent_at = no_extent;
    uint64_t offset_in_text = 0, offset_in_extent = 0;
    bool started_part = false;
    base::md5_stream md5;

    long read(char* buf, size_t max);
    void rewind();
    // Whether the body holds text, a search that reads the runs without
    // checking them (the send checks them); failed when they can't be read.
    bool contains(std::string_view text, bool& failed) const;
};

// The whole body as text; empty when it can't be read as it was.
std::string whole_body(upload_body& body);

}  // namespace integrators
