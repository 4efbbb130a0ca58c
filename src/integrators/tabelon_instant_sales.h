// The Tabelon instant-sales upload: the documents of the day that were not
// sent before (and, when asked, the cashier records) go up to the server in
// four sections, and their keys are noted in the day's cache file once the
// server has accepted them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/host.h"
#include "base/server_address.h"
#include "config/tree.h"
#include "integrators/instant_sales_cache.h"
#include "integrators/tabelon_records.h"
#include "integrators/upload_body.h"

namespace integrators {

// The four files of an upload.
struct tabelon_files {
    std::string headers, details, footers, cashiers;
};

// The files of data for the day date ({yy}{mm}{dd}): each its fixed name
// ("fdocheader.000", "fdocdetail.000", "fdocfooter.000", "cashier.000") when
// anything exists there, else its dated name ("c{date}.000", "d", "r",
// "x"). When nothing exists at the headers path so found, the first listed
// entry named "c", six digits and ".000" (letter case ignored) replaces all
// four: itself and "d{digits}.000", "r{digits}.000", "x{digits}.000".
tabelon_files resolve_upload_files(const std::string& data, const std::string& date);

// What one upload sends: the headers and cashier sections (without their
// headings), the new documents and their keys in the order found. The
// footers of the new documents are copied into footers, one after the
// other in their order; each one's detail records are read again from the
// details file while the body is sent, so they are not copied.
struct tabelon_sections {
    struct new_document {
        uint32_t details;  // its entry in details_file.documents
    };
    std::string headers;
    std::vector<new_document> documents;
    std::string footers;
    std::string cashiers;
    key_lines new_keys;
    bool cashiers_found = false;  // at least one cashier record was read
    detail_index details_file;
};

// The cashier records of the file at path, when it can be opened: its size
// is recorded in memory when none is yet, and the records are read when the
// size was just recorded or differs from the recorded one.
void read_cashiers(const std::string& path, controls& memory, tabelon_sections& out);

// How collect_documents ended.
enum class documents_read {
    ok,
    no_headers,  // the headers file can't be opened
    changed,     // the files changed while they were read (nothing to send this time)
};

// Adds every document of the headers file whose key is not among the keys
// of the cache file at cache_path (none when it can't be read): its header
// line without its last byte and a line feed, its detail and footer records
// unchanged. Reads each of the three files and the cache once without
// holding them: the header lines and footer records are read again where a
// key is compared and where a document goes up, and must then be what was
// read. A read error in the headers file counts as no headers file, one in
// the footers or details as a change.
documents_read collect_documents(const tabelon_files& files, const std::string& cache_path, tabelon_sections& out);

// The upload body: "fb_d_narm_in_details\n" when fb_d_narm, "HEADERS\n",
// the headers, "DETAILS\n", the details, "FOOTERS\n", the footers, and with
// include_cashier "CASHIERS\n" and the cashier records; put into body (made
// on the sections' details file), to be read while it is sent. Each new
// document's detail records are read again from the details file and must
// have the digest of its key. The sections must outlive the body.
void tabelon_body(const tabelon_sections& sections, bool fb_d_narm, bool include_cashier, upload_body& body);

// The whole body as text; empty when the details can't be read again as
// they were.
std::string tabelon_body(const tabelon_sections& sections, bool fb_d_narm, bool include_cashier);

// The upload of front office fo (a Tabelon front office with
// use_instant_sales set). Without a cache path (no readable
// "{dir}/files/data/tblndata.000") it does nothing at all. Otherwise: the
// first Tabelon upload of the process removes the other cache files of
// start; the snapshot is taken; "Processing INstant Sales\n" goes to the
// agent log; the new documents (and cashier records) are posted under the
// field "instant_sales" when there is any new document, or when the headers
// file can't be opened but cashier records were read; after an accepted post
// the new keys are appended to the cache file. When the details change
// while they are read, nothing is sent this time (the next upload sends
// them). Throws base::error from the
// cleanup ("can't opendir {start}: {reason}") and from
// post_sales_instant_data; a refused post is no error.
void tabelon_instant_sales(const base::host& host, const base::server_address& server, const std::string& start,
                           controls& memory, const config::node& fo);

}  // namespace integrators
