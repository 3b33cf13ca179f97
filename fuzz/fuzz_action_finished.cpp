// The ACTION_FINISHED parser on arbitrary payloads, checked against a fixed
// service (sequence number 1, identifier bytes 0x00 to 0x1F).
#include "action_payloads.h"
#include "fuzz_check.h"
#include "text_lookup.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CServerAction service;
    service.m_sequenceNumber = 1;
    for (unsigned int i = 0; i < CServerAction::UniqueIdentifierSize; ++i)
        service.m_uniqueIdentifier[i] = static_cast<unsigned char>(i);

    ActionFinishedPayload finished;
    const ActionFinishedResult result =
        ParseActionFinished(data, static_cast<unsigned int>(size), service, finished);
    // Whatever way parsing fails, the payload must come back without a message.
    if (result != ACTION_FINISHED_OK) {
        FUZZ_CHECK(!finished.m_hasMessage);
        return 0;
    }
    // The identifier fills bytes 4 to 35, so 36 bytes is the shortest accepted payload; any longer
    // one must reach at least 40.
    FUZZ_CHECK(size == 36 || size >= 40);
    FUZZ_CHECK(finished.m_sequenceNumber == 1);
    FUZZ_CHECK(std::memcmp(data + 4, service.m_uniqueIdentifier, 32) == 0);
    // The message flag must agree with whether any entry was kept, and no entry may have an empty
    // key or text.
    FUZZ_CHECK(finished.m_hasMessage == !finished.m_messages.empty());
    for (const auto &entry : finished.m_messages)
        FUZZ_CHECK(!entry.first.empty() && !entry.second.empty());
    // A message needs more than 40 bytes, and looking up "EN" yields text exactly when an "EN"
    // entry exists.
    if (finished.m_hasMessage)
        FUZZ_CHECK(size > 40
                   && !LookupText(finished.m_messages, "EN").empty()
                          == (finished.m_messages.count("EN") == 1));
    return 0;
}
