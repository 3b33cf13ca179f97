/*
 * Reads an ERROR_MESSAGE payload: a big-endian error code and text length, then the text. The text
 * is kept as the "EN" entry when plain, or decoded as a text map when it begins with '#'.
 */
#include "server_error_message.h"

#include "byte_order.h"
#include "description_parser.h"
#include "text_lookup.h"

#include <memory>

using eidkd::ReadBigEndian32;

CServerErrorMessage *CServerErrorMessage::Decode(const unsigned char *data, unsigned int length)
{
    if (data == nullptr || length < 9)
        return nullptr;
    auto message = std::make_unique<CServerErrorMessage>();
    message->m_errorCode = ReadBigEndian32(data);
    const uint32_t textLength = ReadBigEndian32(data + 4);
    // A length past the payload's end refuses the whole message. Bytes after the text are ignored.
    if (textLength > length - 8)
        return nullptr;

    const unsigned char *text = data + 8;
    // An empty text goes to the map decoder and leaves no descriptions.
    if (textLength != 0 && text[0] != '#') {
        message->m_descriptions["EN"].assign(reinterpret_cast<const char *>(text), textLength);
    } else {
        unsigned int remaining = textLength;
        if (!CDescriptionParser::Decode(text, remaining, message->m_descriptions))
            return nullptr;
    }
    return message.release();
}

std::string CServerErrorMessage::GetErrorDescription(const char *language) const
{
    return LookupText(m_descriptions, language);
}
