// CProvisioningMessage::Decode on arbitrary frames. A frame that decodes must
// encode back to exactly the same bytes, and any payload must survive an
// encode and decode.
#include "fuzz_check.h"
#include "provisioning_message.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto length = static_cast<unsigned int>(size);
    std::unique_ptr<CProvisioningMessage> message(CProvisioningMessage::Decode(data, length));
    if (message) {
        std::vector<unsigned char> encoded;
        message->Encode(encoded);
        FUZZ_CHECK(encoded.size() == size);
        FUZZ_CHECK(std::vector<unsigned char>(data, data + size) == encoded);
    }

    // Any payload of a supported command survives the round trip, except that
    // the shortest accepted frame carries 4 payload bytes.
    const CProvisioningMessage outgoing(1, size % 11,
                                        std::vector<unsigned char>(data, data + size));
    std::vector<unsigned char> frame;
    outgoing.Encode(frame);
    std::unique_ptr<CProvisioningMessage> back(
        CProvisioningMessage::Decode(frame.data(), static_cast<unsigned int>(frame.size())));
    if (size >= 4) {
        FUZZ_CHECK(back != nullptr);
        FUZZ_CHECK(back->m_command == outgoing.m_command && back->m_payload == outgoing.m_payload);
    } else {
        FUZZ_CHECK(back == nullptr);
    }
    return 0;
}
