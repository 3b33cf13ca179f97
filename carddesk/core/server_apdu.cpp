/*
 * Checks a card's answer against an expected response and joins answers that come in parts.
 * HasMoreData spots SW1 0x61, GetResponseCommand asks for SW2 bytes, and AppendChainedResponse
 * swaps the old status word for the new data.
 */
#include "server_apdu.h"

#include <algorithm>

CServerAPDU::ResponseCheck CServerAPDU::CheckResponse(const std::vector<unsigned char> &expected,
                                                      const std::vector<unsigned char> &answer)
{
    if (answer.size() < expected.size())
        return RESPONSE_TOO_SHORT;
    // Example: expected 90 00 against the answer 6F 12 90 00 compares only the last two bytes, and
    // passes.
    if (!std::equal(expected.begin(), expected.end(),
                    answer.end() - static_cast<std::ptrdiff_t>(expected.size())))
        return RESPONSE_MISMATCH;
    return RESPONSE_OK;
}

bool CServerAPDU::HasMoreData(const std::vector<unsigned char> &answer)
{
    return answer.size() >= 2 && answer[answer.size() - 2] == 0x61;
}

std::vector<unsigned char> CServerAPDU::GetResponseCommand(unsigned char sw2)
{
    return {0x00, 0xC0, 0x00, 0x00, sw2};
}

void CServerAPDU::AppendChainedResponse(std::vector<unsigned char> &collected,
                                        const std::vector<unsigned char> &next)
{
    // An answer shorter than a status word is dropped whole.
    collected.resize(collected.size() >= 2 ? collected.size() - 2 : 0);
    collected.insert(collected.end(), next.begin(), next.end());
}
