// The APDU_LIST decoder on arbitrary payloads. The entries it yields, encoded
// again, must be exactly the bytes that follow the count.
#include "action_payloads.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void Append32(std::vector<unsigned char> &out, size_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<CServerAPDU> apdus;
    DecodeApduList(data, static_cast<unsigned int>(size), apdus);
    if (apdus.empty())
        return 0;

    std::vector<unsigned char> entries;
    for (const CServerAPDU &apdu : apdus) {
        Append32(entries, apdu.m_apduId);
        Append32(entries, apdu.m_commandApdu.size());
        entries.insert(entries.end(), apdu.m_commandApdu.begin(), apdu.m_commandApdu.end());
        Append32(entries, apdu.m_response.size());
        entries.insert(entries.end(), apdu.m_response.begin(), apdu.m_response.end());
    }
    FUZZ_CHECK(4 + entries.size() <= size);
    FUZZ_CHECK(std::memcmp(data + 4, entries.data(), entries.size()) == 0);
    const uint32_t count =
        (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
    FUZZ_CHECK(apdus.size() <= count);

    // The last APDU, answered, encodes into an APDU_LIST_RESULT.
    const CServerAPDU &last = apdus.back();
    FUZZ_CHECK(EncodeApduListResult(last).size() == 8 + last.m_response.size());
    return 0;
}
