// CServerErrorMessage::Decode on arbitrary ERROR_MESSAGE payloads.
#include "fuzz_check.h"
#include "server_error_message.h"

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<CServerErrorMessage> message(
        CServerErrorMessage::Decode(data, static_cast<unsigned int>(size)));
    if (!message)
        return 0;
    // A successful decode requires a payload of at least 9 bytes.
    FUZZ_CHECK(size >= 9);
    // Sums the text of every language: together they must fit in the payload after its first 8
    // bytes.
    size_t textBytes = 0;
    for (const auto &entry : message->m_descriptions)
        textBytes += entry.second.size();
    FUZZ_CHECK(textBytes <= size - 8);
    // The English lookup is bounded the same way.
    const std::string english = message->GetErrorDescription("EN");
    FUZZ_CHECK(english.size() <= size - 8);
    (void)message->GetErrorDescription("KD");
    return 0;
}
