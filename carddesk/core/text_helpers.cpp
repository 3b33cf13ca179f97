/*
 * Turns bytes into spaced upper-case hexadecimal text; the vector overload passes its buffer and
 * size to the pointer overload, so both give the same text.
 */
#include "text_helpers.h"

std::string toHex(const unsigned char *data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    if (data == nullptr)
        return text;
    text.reserve(length * 3);
    for (size_t i = 0; i < length; ++i) {
        // High nibble first, then low: the byte 0x3C adds "3C ".
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
        text += ' ';
    }
    return text;
}

std::string toHex(const std::vector<unsigned char> &data)
{
    return toHex(data.data(), data.size());
}
