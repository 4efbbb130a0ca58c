// The protected load with a fixed machine key: the input is enciphered, then
// deciphered, normalised and read with the protected option set, as
// protected_load does (without setting CONFIG, which would only pile up
// environment strings over millions of runs). The raw input is deciphered
// too, as a file enciphered on another machine would be. A deciphered text
// without a '<' followed by a '>' would be looked up as a path: it is not
// read, so the target never opens a file.
#include <string>

#include "base/error.h"
#include "config/cipher.h"
#include "config/protected_load.h"
#include "config/tree.h"
#include "config/xml/xml_reader.h"
#include "fuzz_support.h"

namespace {

const std::optional<std::string> key = std::string("00-0C-29-3A-4B-5C");

void read_as_document(const std::string& text) {
    size_t lt = text.find('<');
    if (lt == std::string::npos || text.find('>', lt + 1) == std::string::npos) return;
    try {
        config::describe(config::read_document(text, config::protected_options()));
    } catch (const base::error& e) {
        std::string what = e.what();
        fuzz::expect(!what.empty() && what.back() == '\n', "a reader error ends with a line feed", what);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const config::elijah_table table = config::elijah_init(key);
    std::string_view plain = fuzz::as_text(data, size);

    std::string cipher = config::elijah_encipher(plain, table, "0A1B");
    fuzz::expect(cipher.size() == plain.size() + 4, "the ciphertext is 4 bytes longer");
    fuzz::expect(config::elijah_decipher(cipher, table) == plain, "deciphering gives the plaintext back");

    std::string text = config::deciphered_text(cipher, key);
    fuzz::expect(text.find_first_of("\r\n") == std::string::npos, "no line breaks after normalising");
    read_as_document(text);
    read_as_document(config::deciphered_text(plain, key));
    return 0;
}
