// A value the user gives before a service runs.
#pragma once

#include <map>
#include <string>
#include <vector>

class CServerParameter
{
public:
    // Decodes a parameters block: records '#' name '#' '<' labels '>' '#'.
    // out is emptied first; cursor and remaining are advanced over what was
    // read. The block ends at its end or before a byte that is not '#'.
    static bool Decode(const unsigned char *&cursor, unsigned int &remaining,
                       std::vector<CServerParameter> &out);

    std::string m_name;                          // sent back with the value
    std::vector<unsigned char> m_value;          // filled in by the parameters dialog
    std::map<std::string, std::string> m_labels; // language code -> label
};
