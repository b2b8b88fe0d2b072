// The request parsers under a fuzzer: the input's first byte chooses how the
// rest is cut into reads; the head reader must reach the same outcome and the
// same head whether the bytes come at once or in pieces, and never take more
// than its limit. The percent-decoder, the address admission, Base64Decoder,
// the cookie parser, the credential split, the host rule and the date parser
// then get the head's texts. Built with libFuzzer by
// scripts/fuzz.sh, and replayed over the seed corpus by a test.
#include "web/address_admission.h"
#include "web/base64_decoder.h"
#include "web/http_date.h"
#include "web/request_credentials.h"
#include "web/request_host.h"
#include "web/request_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

struct Read {
    kov::web::RequestReader reader;
    kov::web::RequestReader::Outcome outcome { kov::web::RequestReader::Outcome::NeedMore };
    size_t taken { 0 };
};

void feed(Read& read, std::string_view bytes, size_t piece)
{
    while (!bytes.empty() && read.outcome == kov::web::RequestReader::Outcome::NeedMore) {
        std::string_view part = bytes.substr(0, piece);
        size_t taken = read.reader.feed(part, read.outcome);
        require(taken <= part.size());
        require(read.outcome != kov::web::RequestReader::Outcome::NeedMore || taken == part.size());
        read.taken += taken;
        bytes.remove_prefix(part.size());
    }
}

void check_texts(const kov::web::RequestHead& head)
{
    require(kov::web::percent_decoded(head.target).size() <= head.target.size());
    if (auto admitted = kov::web::admit_address(head.address)) {
        require(admitted->address.find("/../") == std::string::npos && !admitted->address.ends_with("/.."));
        require(admitted->address.find('\\') == std::string::npos && admitted->address[0] == '/');
        require(!admitted->camera || (*admitted->camera >= 0 && *admitted->camera <= 31));
    }
    for (const auto& [name, value] : head.headers) {
        size_t length = kov::web::Base64Decoder::DecodedLength(value.data(), value.size());
        std::vector<uint8_t> out(length + 1);
        require(kov::web::Base64Decoder::Decode(value.data(), value.size(), out.data()) == length);
        (void)kov::web::parse_http_date(value);
        require(kov::web::session_cookie_of(value) >= 0);
        auto [user, password] = kov::web::credentials_of(value);
        require(user.find(':') == std::string::npos);
        std::string host = kov::web::request_host(value, "configured", "127.0.0.1");
        require(host == "configured" || host.find_first_of("\"<>' ") == std::string::npos);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t piece = size_t(data[0] % 61) + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    Read whole;
    feed(whole, bytes, bytes.size() + 1);
    Read pieces;
    feed(pieces, bytes, piece);
    require(whole.outcome == pieces.outcome);
    require(whole.taken == pieces.taken);
    require(whole.taken <= kov::web::kMaxHeadBytes);
    const auto& a = whole.reader.head();
    const auto& b = pieces.reader.head();
    require(a.method == b.method && a.target == b.target && a.address == b.address && a.query == b.query
        && a.version == b.version && a.headers == b.headers);
    if (whole.outcome == kov::web::RequestReader::Outcome::Complete) {
        require(a.headers.size() <= kov::web::kMaxHeaderLines);
        check_texts(a);
    }
    return 0;
}
