#include "description_link.h"

#include <cstring>

namespace {

bool IsLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAlphanumeric(unsigned char c)
{
    return IsLetter(c) || (c >= '0' && c <= '9');
}

// A byte of the host part.
bool IsHostByte(unsigned char c)
{
    return IsAlphanumeric(c) || (c != '\0' && std::strchr("-@:%._+~#=", c) != nullptr);
}

// A byte of the address as a whole (the host bytes and "?&/").
bool IsAddressByte(unsigned char c)
{
    return IsAlphanumeric(c) || (c != '\0' && std::strchr("-@:%._+~#=?&/", c) != nullptr);
}

// The length of the address whose host part starts at begin, or 0. Every part
// of the pattern after the scheme is made of address bytes, so a match always
// runs to the end of the address bytes; it exists when the host bytes from
// begin hold a '.' after at least two of them, followed by two letters.
size_t AddressAfterScheme(const std::string &text, size_t begin)
{
    size_t hostEnd = begin;
    while (hostEnd < text.size() && IsHostByte(text[hostEnd]))
        ++hostEnd;
    for (size_t dot = begin + 2; dot < hostEnd; ++dot) {
        if (text[dot] == '.' && dot + 2 < hostEnd && IsLetter(text[dot + 1])
            && IsLetter(text[dot + 2])) {
            size_t end = hostEnd;
            while (end < text.size() && IsAddressByte(text[end]))
                ++end;
            return end - begin;
        }
    }
    return 0;
}

} // namespace

std::string FindDescriptionLink(const std::string &description)
{
    static const char *const schemes[] = {"https://", "http://"};
    for (size_t start = 0; start < description.size(); ++start) {
        for (const char *scheme : schemes) {
            const size_t schemeLength = std::strlen(scheme);
            if (description.compare(start, schemeLength, scheme) != 0)
                continue;
            const size_t address = AddressAfterScheme(description, start + schemeLength);
            if (address == 0)
                continue;
            std::string link = description.substr(start, schemeLength + address);
            if (link.back() == '.')
                link.pop_back();
            return link;
        }
    }
    return std::string();
}
