// One service offered by the services server, as decoded from ACTION_LIST.
#pragma once

#include "server_parameter.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CServerAction
{
public:
    static const unsigned int UniqueIdentifierSize = 32;

    // Decodes an ACTION_LIST payload of protocol version 1 or 2 (version 2 adds
    // a descriptions block to each record) into out, which is emptied first.
    // On false out may hold the records decoded before the defect.
    static bool getInstance(unsigned int version, const unsigned char *data, unsigned int length,
                            std::vector<CServerAction> &out);

    // The display name for a language code ("EN" as fallback).
    std::string GetName(const char *language) const;

    uint32_t m_sequenceNumber = 0;
    unsigned char m_uniqueIdentifier[UniqueIdentifierSize] = {};
    std::map<std::string, std::string> m_names;
    std::map<std::string, std::string> m_descriptions;
    std::vector<CServerParameter> m_parameters;
};
