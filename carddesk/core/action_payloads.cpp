/*
 * Builds and reads the binary payloads exchanged with the services server during a run, with every
 * count and length as a big-endian 32-bit number. EncodeExecuteAction announces a service, and
 * DecodeMakeCardReset and DecodeApduList read the server's card instructions. The two result
 * encoders answer those instructions, and ParseActionFinished checks that a finished notice
 * belongs to the announced service by its sequence number and unique identifier. The functions
 * keep no state between calls.
 */
#include "action_payloads.h"

#include "byte_order.h"
#include "description_parser.h"

#include <cstring>

using eidkd::AppendBigEndian32;
using eidkd::ReadBigEndian32;

std::vector<unsigned char> EncodeExecuteAction(const CServerAction &service)
{
    // Each parameter is framed as "#name#value#", three marks more than its text: name "PIN" with
    // value "1" takes 7 bytes.
    uint32_t sectionLength = 0;
    for (const CServerParameter &parameter : service.m_parameters)
        sectionLength +=
            static_cast<uint32_t>(parameter.m_name.size() + parameter.m_value.size() + 3);

    std::vector<unsigned char> out;
    out.reserve(40 + sectionLength);
    AppendBigEndian32(out, service.m_sequenceNumber);
    out.insert(out.end(), service.m_uniqueIdentifier,
               service.m_uniqueIdentifier + CServerAction::UniqueIdentifierSize);
    AppendBigEndian32(out, sectionLength);
    for (const CServerParameter &parameter : service.m_parameters) {
        out.push_back('#');
        out.insert(out.end(), parameter.m_name.begin(), parameter.m_name.end());
        out.push_back('#');
        out.insert(out.end(), parameter.m_value.begin(), parameter.m_value.end());
        out.push_back('#');
    }
    return out;
}

MakeCardResetResult DecodeMakeCardReset(const unsigned char *data, unsigned int length,
                                        uint32_t &resetType)
{
    // Anything but exactly four bytes is refused. resetType is written before the type check, so
    // it holds the value read even when MAKE_CARD_RESET_BAD_TYPE comes back.
    if (data == nullptr || length != 4)
        return MAKE_CARD_RESET_BAD_SIZE;
    resetType = ReadBigEndian32(data);
    if (resetType != COLD_RESET && resetType != WARM_RESET)
        return MAKE_CARD_RESET_BAD_TYPE;
    return MAKE_CARD_RESET_OK;
}

std::vector<unsigned char> EncodeCardResetResult(const unsigned char *atr, unsigned int length)
{
    // A null ATR gives a bare zero length, whatever length says.
    const unsigned int size = atr != nullptr ? length : 0;
    std::vector<unsigned char> out;
    out.reserve(4 + size);
    AppendBigEndian32(out, size);
    if (size != 0)
        out.insert(out.end(), atr, atr + size);
    return out;
}

// Sizes are compared in 64-bit arithmetic so that lengths near 2^32 cannot
// wrap into small numbers and let an entry reach past the payload.
void DecodeApduList(const unsigned char *data, unsigned int length, std::vector<CServerAPDU> &out)
{
    out.clear();
    // out stays empty for a payload of 16 bytes or fewer, for a count of zero, or when the count
    // needs more bytes than there are. Entries already decoded stay in out when a later one does
    // not fit.
    if (data == nullptr || length <= 16)
        return;
    const uint32_t count = ReadBigEndian32(data);
    uint64_t remaining = length - 4;
    // Every entry takes at least 12 bytes.
    if (count == 0 || remaining <= 12 * uint64_t(count))
        return;

    const unsigned char *cursor = data + 4;
    while (out.size() < count) {
        // remaining > 12 here, so identifier and command length are present.
        const uint32_t id = ReadBigEndian32(cursor);
        const uint64_t commandLength = ReadBigEndian32(cursor + 4);
        // An entry holds the identifier, command length, command, expected length and expected
        // bytes. A 5-byte command with a 2-byte expected answer takes 19 bytes, so a one-entry
        // payload of 23 bytes leaves remaining at 0 and ends the loop.
        if (remaining - 8 < commandLength + 4)
            return;
        const uint64_t expectedLength = ReadBigEndian32(cursor + 8 + commandLength);
        if (remaining - 8 < commandLength + expectedLength + 4)
            return;

        CServerAPDU apdu;
        apdu.m_apduId = id;
        const unsigned char *command = cursor + 8;
        apdu.m_commandApdu.assign(command, command + commandLength);
        const unsigned char *expected = command + commandLength + 4;
        apdu.m_response.assign(expected, expected + expectedLength);
        out.push_back(std::move(apdu));

        const uint64_t entrySize = commandLength + expectedLength + 12;
        cursor += entrySize;
        remaining -= entrySize;
        if (remaining <= 12)
            return;
    }
}

std::vector<unsigned char> EncodeApduListResult(const CServerAPDU &apdu)
{
    std::vector<unsigned char> out;
    out.reserve(8 + apdu.m_response.size());
    AppendBigEndian32(out, apdu.m_apduId);
    AppendBigEndian32(out, static_cast<uint32_t>(apdu.m_response.size()));
    out.insert(out.end(), apdu.m_response.begin(), apdu.m_response.end());
    return out;
}

ActionFinishedResult ParseActionFinished(const unsigned char *data, unsigned int length,
                                         const CServerAction &service, ActionFinishedPayload &out)
{
    out = ActionFinishedPayload();
    // Exactly 36 bytes carry no message and 37 to 39 are refused. Beyond that, the four bytes at
    // offset 36 give the message length.
    if (data == nullptr || (length != 36 && length < 40))
        return ACTION_FINISHED_BAD_SIZE;
    out.m_sequenceNumber = ReadBigEndian32(data);
    // out.m_sequenceNumber keeps the received number even when it does not match.
    if (out.m_sequenceNumber != service.m_sequenceNumber)
        return ACTION_FINISHED_BAD_SEQUENCE_NUMBER;
    if (std::memcmp(data + 4, service.m_uniqueIdentifier, CServerAction::UniqueIdentifierSize) != 0)
        return ACTION_FINISHED_BAD_UNIQUE_IDENTIFIER;
    if (length == 36)
        return ACTION_FINISHED_OK;

    const uint32_t messageLength = ReadBigEndian32(data + 36);
    if (messageLength == 0)
        return ACTION_FINISHED_OK;
    if (messageLength > length - 40)
        return ACTION_FINISHED_MESSAGE_TOO_LONG;

    out.m_hasMessage = true;
    const unsigned char *message = data + 40;
    bool decoded = false;
    // A text starting with '#' is read as per-language descriptions. If it does not start so, or
    // the parser refuses it, the whole text becomes the "EN" entry.
    if (message[0] == '#') {
        const unsigned char *cursor = message;
        unsigned int remaining = messageLength;
        decoded = CDescriptionParser::Decode(cursor, remaining, out.m_messages);
    }
    if (!decoded) {
        out.m_messages.clear();
        out.m_messages["EN"].assign(reinterpret_cast<const char *>(message), messageLength);
    }
    return ACTION_FINISHED_OK;
}
