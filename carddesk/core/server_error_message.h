// ERROR_MESSAGE payload: an error code and a text, plain or per language.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class CServerErrorMessage
{
public:
    // A new object from the payload, or null when it does not decode. The
    // caller deletes the result.
    static CServerErrorMessage *Decode(const unsigned char *data, unsigned int length);

    // The error text for a language code ("EN" as fallback).
    std::string GetErrorDescription(const char *language) const;

    uint32_t m_errorCode = 0;
    std::map<std::string, std::string> m_descriptions;
};
