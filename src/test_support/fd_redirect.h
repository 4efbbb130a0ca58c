// Points a descriptor of the test process (2 for the agent log, 1 for the
// standard output children inherit) at a file for the life of the record,
// then puts the old one back.
#pragma once

#include <string>

namespace testing_support {

struct fd_redirect {
    int fd;
    int saved;
    // Opens path for writing (created, emptied unless keep is set; the
    // offset then stands at its end) and puts it on fd.
    fd_redirect(int fd, const std::string& path, bool keep = false);
    ~fd_redirect();
    fd_redirect(const fd_redirect&) = delete;
    fd_redirect& operator=(const fd_redirect&) = delete;
};

}  // namespace testing_support
