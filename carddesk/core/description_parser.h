// Text maps of the services list: entries '#' key '#' value '#', back to back.
#pragma once

#include <map>
#include <string>

class CDescriptionParser
{
public:
    // Decodes a text map from at most remaining bytes at cursor into out (emptied
    // first) and advances cursor and remaining over what was read. The map ends
    // at the end of the block or before the first byte of an entry that is not
    // '#'. False for a truncated entry or an empty key or value.
    static bool Decode(const unsigned char *&cursor, unsigned int &remaining,
                       std::map<std::string, std::string> &out);
};

// Reads the bytes up to the next '#' into field and steps over that '#'.
// False, with the cursor at the end of the block, when no '#' follows.
bool ReadField(const unsigned char *&cursor, unsigned int &remaining, std::string &field);
