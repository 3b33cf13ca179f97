/*
 * Reads a run of "#key#value#" groups from a byte cursor into a map, moving the cursor and the
 * remaining count past the bytes it consumes. Example: "#EN#Hi#" gives {EN: Hi}.
 */
#include "description_parser.h"

// Copies the bytes before the next '#' and steps past it; returns false when the bytes run out
// before a '#' is found.
bool ReadField(const unsigned char *&cursor, unsigned int &remaining, std::string &field)
{
    const unsigned char *start = cursor;
    while (remaining > 0 && *cursor != '#') {
        ++cursor;
        --remaining;
    }
    if (remaining == 0)
        return false;
    field.assign(reinterpret_cast<const char *>(start), static_cast<size_t>(cursor - start));
    ++cursor;
    --remaining;
    return true;
}

bool CDescriptionParser::Decode(const unsigned char *&cursor, unsigned int &remaining,
                                std::map<std::string, std::string> &out)
{
    out.clear();
    if (remaining == 0)
        return true;
    for (;;) {
        // A byte other than '#' ends the list with success and leaves the cursor on that byte.
        if (cursor == nullptr || *cursor != '#')
            return true;
        ++cursor;
        --remaining;
        if (remaining == 0)
            return false;
        std::string key;
        if (!ReadField(cursor, remaining, key) || remaining == 0)
            return false;
        std::string value;
        if (!ReadField(cursor, remaining, value))
            return false;
        // An empty key or value is a defect; when a key repeats, the later value replaces the
        // earlier one.
        if (key.empty() || value.empty())
            return false;
        out[key] = value;
        if (remaining == 0)
            return true;
    }
}
