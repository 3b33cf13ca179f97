/*
 * Decodes the parameters of a service: a name, then a text map of labels in angle brackets. It
 * advances the shared cursor so the caller sees what was read.
 */
#include "server_parameter.h"

#include "description_parser.h"

#include <utility>

bool CServerParameter::Decode(const unsigned char *&cursor, unsigned int &remaining,
                              std::vector<CServerParameter> &out)
{
    out.clear();
    for (;;) {
        if (remaining == 0 || cursor == nullptr || *cursor != '#')
            return true;
        ++cursor;
        --remaining;
        // A lone '#' at the end of the block is a truncated record, not the end.
        if (remaining == 0)
            return false;

        CServerParameter parameter;
        if (!ReadField(cursor, remaining, parameter.m_name))
            return false;
        if (remaining == 0 || *cursor != '<')
            return false;
        ++cursor;
        --remaining;

        if (!CDescriptionParser::Decode(cursor, remaining, parameter.m_labels))
            return false;
        // Example: "#pin#<#EN#PIN#>#" reads the name "pin" and the labels {EN: PIN}. The labels
        // stop at '>' because it is not '#'.
        if (remaining < 2 || cursor[0] != '>' || cursor[1] != '#')
            return false;
        cursor += 2;
        remaining -= 2;
        out.push_back(std::move(parameter));
    }
}
