#include "server_action.h"

#include "byte_order.h"
#include "description_parser.h"
#include "text_lookup.h"

#include <cstring>
#include <utility>

using eidkd::ReadBigEndian32;

namespace {

// Smallest record: sequence number, identifier, names length and parameters
// length with empty blocks.
const uint64_t MinimumRecordSize = 44;

} // namespace

// The counts are compared in 64-bit arithmetic: a count near 2^32 must not wrap
// into a small number that lets a block reach past the payload.
bool CServerAction::getInstance(unsigned int version, const unsigned char *data,
                                unsigned int length, std::vector<CServerAction> &out)
{
    out.clear();
    if (data == nullptr || length < 4)
        return false;
    const uint32_t count = ReadBigEndian32(data);
    if (count == 0)
        return true;

    uint64_t remaining = length - 4;
    if (remaining <= MinimumRecordSize * count || remaining <= MinimumRecordSize)
        return false;

    const unsigned char *cursor = data + 4;
    for (uint32_t index = 0; index < count; ++index) {
        CServerAction action;
        // remaining > 44 here, so the fixed 40 bytes are present.
        remaining -= 40;
        action.m_sequenceNumber = ReadBigEndian32(cursor);
        std::memcpy(action.m_uniqueIdentifier, cursor + 4, UniqueIdentifierSize);
        const uint32_t namesLength = ReadBigEndian32(cursor + 36);
        cursor += 40;
        if (remaining < uint64_t(namesLength) + 4)
            return false;
        const unsigned char *names = cursor;
        cursor += namesLength;
        remaining -= namesLength;

        const unsigned char *descriptions = cursor;
        uint32_t descriptionsLength = 0;
        if (version == 2) {
            descriptionsLength = ReadBigEndian32(cursor);
            cursor += 4;
            remaining -= 4;
            if (remaining < uint64_t(descriptionsLength) + 4)
                return false;
            descriptions = cursor;
            cursor += descriptionsLength;
            remaining -= descriptionsLength;
        }

        const uint32_t parametersLength = ReadBigEndian32(cursor);
        cursor += 4;
        remaining -= 4;
        if (remaining < parametersLength)
            return false;
        const unsigned char *parameters = cursor;
        cursor += parametersLength;
        remaining -= parametersLength;

        // Each block is decoded within its own bounds; what a decoder leaves
        // unread is skipped, the next record starts after the parameters block.
        unsigned int left = namesLength;
        if (!CDescriptionParser::Decode(names, left, action.m_names))
            return false;
        left = descriptionsLength;
        if (!CDescriptionParser::Decode(descriptions, left, action.m_descriptions))
            return false;
        left = parametersLength;
        if (!CServerParameter::Decode(parameters, left, action.m_parameters))
            return false;

        out.push_back(std::move(action));
        if (index + 1 == count)
            return true;
        if (remaining <= MinimumRecordSize)
            return false;
    }
    return true;
}

std::string CServerAction::GetName(const char *language) const
{
    return LookupText(m_names, language);
}
