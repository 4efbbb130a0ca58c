// Test helpers: a temporary directory removed at the end of the test, and a
// host record whose paths point into it, with loopback targets and a clock the
// test sets.
#pragma once

#include <ctime>
#include <string>

#include "base/dirs.h"
#include "base/host.h"

namespace testing_support {

// The clock reading of a local date and time (daylight saving as the zone says).
std::time_t local_time(int year, int month, int day, int hour, int minute, int second);

struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    // Writes a file below the directory (parents created), returns its path.
    std::string write(const std::string& relative, const std::string& content, int mode = 0644) const;
    std::string read(const std::string& relative) const;
    std::string mkdir(const std::string& relative) const;
};

struct fake_host {
    base::host host;
    base::dirs dirs;
    std::time_t clock = 1700000000;  // what host.now returns; tests move it
    unsigned slept = 0;              // seconds asked of host.sleep_seconds

    // Paths below dir: start directory "{dir}/start", installation root
    // "{dir}/root" with etc/ and bin/, tools under "{dir}/sys"; targets on
    // 127.0.0.1.
    explicit fake_host(const temp_dir& dir);
    fake_host(const fake_host&) = delete;  // the clock lambdas point at this record
};

// A full disk for the life of the record: a write that would take a file of
// this process past bytes fails with EFBIG (SIGXFSZ is ignored meanwhile).
struct file_size_limit {
    explicit file_size_limit(unsigned long long bytes);
    ~file_size_limit();
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    unsigned long long saved_cur_;
    void (*saved_handler_)(int);
};

}  // namespace testing_support
