// One entry of an APDU list sent by the services server, and the handling of
// the card's answer to it.
#pragma once

#include <cstdint>
#include <vector>

class CServerAPDU
{
public:
    enum ResponseCheck {
        RESPONSE_OK,        // the answer ends with the expected response
        RESPONSE_TOO_SHORT, // the answer is shorter than the expected response
        RESPONSE_MISMATCH   // the last bytes of the answer differ
    };

    // Compares the end of the card's answer with the expected response; an
    // empty expected response always passes.
    static ResponseCheck CheckResponse(const std::vector<unsigned char> &expected,
                                       const std::vector<unsigned char> &answer);

    // True when the answer's status word announces more data (SW1 = 0x61).
    static bool HasMoreData(const std::vector<unsigned char> &answer);

    // GET RESPONSE for the number of bytes announced by SW2: 00 C0 00 00 SW2.
    static std::vector<unsigned char> GetResponseCommand(unsigned char sw2);

    // Replaces the status word at the end of the collected answer with the
    // answer to GET RESPONSE (its data and the new status word).
    static void AppendChainedResponse(std::vector<unsigned char> &collected,
                                      const std::vector<unsigned char> &next);

    uint32_t m_apduId = 0;
    std::vector<unsigned char> m_commandApdu;
    // The expected response; after sending, the card's complete answer.
    std::vector<unsigned char> m_response;
};
