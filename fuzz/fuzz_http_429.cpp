// IsHttpTooManyRequestsResponse on arbitrary replies.
#include "fuzz_check.h"
#include "http_status.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Seeded with a non-empty value, so an empty status line after the call shows that the
    // function cleared it.
    std::string statusLine = "stale";
    // Inputs over 0x7FFFFFFF bytes are capped so the length fits an int, while the checks below
    // still compare against the full size.
    const int length = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    const bool tooMany = IsHttpTooManyRequestsResponse(data, length, statusLine);
    if (statusLine.empty()) {
        FUZZ_CHECK(!tooMany);
        return 0;
    }
    // The status line is a prefix of the reply without its line end.
    FUZZ_CHECK(statusLine.size() > 11 && statusLine.size() <= 512 && statusLine.size() <= size);
    FUZZ_CHECK(std::memcmp(statusLine.data(), data, statusLine.size()) == 0);
    FUZZ_CHECK(statusLine.compare(0, 5, "HTTP/") == 0);
    const char last = statusLine.back();
    FUZZ_CHECK(last != '\r' && last != '\n');
    // A 429 verdict requires those digits somewhere in the status line, as in "HTTP/1.1 429 Too
    // Many Requests".
    if (tooMany)
        FUZZ_CHECK(statusLine.find("429") != std::string::npos);
    return 0;
}
