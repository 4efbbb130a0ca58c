// The reply header as our HTTP code sees it: libcurl hands over each header
// line with its end; the status line gives the status and reason the callers
// test, and the empty line after a final status ends the header.
#include <string>

#include "exchange/http.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    std::vector<std::string_view> lines = fuzz::lines(input);
    int status = -1;
    std::string reason;
    if (!lines.empty() && exchange::parse_status_line(lines[0], status, reason)) {
        fuzz::expect(status >= 0 && status <= 999, "a status has three digits");
        fuzz::expect(!reason.ends_with("\r\n") && (reason.empty() || (reason[0] != ' ' && reason[0] != '\t')),
                     "the reason has no leading blanks and no line end", reason);
    } else {
        fuzz::expect(status == -1 && reason.empty(), "a malformed line changes nothing");
    }

    exchange::reply_head head;
    for (std::string_view line : lines) {
        bool was_complete = head.complete;
        bool completed = exchange::take_header_line(head, line);
        if (completed)
            fuzz::expect(!was_complete && head.status >= 200 && (line == "\r\n" || line == "\n"),
                         "only the empty line after a final status ends the header");
        fuzz::expect(head.status >= 0 && head.status <= 999, "the status stays a three-digit code");
    }
    return 0;
}
