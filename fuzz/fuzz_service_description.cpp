// A service's description on arbitrary bytes: the block decoded as a text map
// (CDescriptionParser::Decode), and the link the parameters dialog shows
// found in each text of the map and in the raw bytes.
#include "description_link.h"
#include "description_parser.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace {

bool IsLinkByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || std::string("-@:%._+~#=?&/").find(static_cast<char>(c)) != std::string::npos;
}

void CheckLink(const std::string &description)
{
    const std::string link = FindDescriptionLink(description);
    if (link.empty())
        return;
    FUZZ_CHECK(link.compare(0, 7, "http://") == 0 || link.compare(0, 8, "https://") == 0);
    const size_t at = description.find(link);
    FUZZ_CHECK(at != std::string::npos);
    for (const char c : link)
        FUZZ_CHECK(IsLinkByte(static_cast<unsigned char>(c)));
    // The address runs as long as it goes: only a dropped final '.' may follow.
    size_t end = at + link.size();
    if (end < description.size() && description[end] == '.')
        ++end;
    FUZZ_CHECK(end == description.size() || !IsLinkByte(description[end]));
    // It is the first: the text before it holds none. Alone, with a full stop
    // after it, it is found again.
    FUZZ_CHECK(FindDescriptionLink(description.substr(0, at)).empty());
    FUZZ_CHECK(FindDescriptionLink(link + ".") == link);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::map<std::string, std::string> texts {{"stale", "entry"}};
    const unsigned char *cursor = data;
    unsigned int remaining = static_cast<unsigned int>(size);
    const bool ok = CDescriptionParser::Decode(cursor, remaining, texts);
    FUZZ_CHECK(remaining <= size);
    const size_t read = size - remaining;
    FUZZ_CHECK(size == 0 || cursor == data + read);
    if (ok) {
        FUZZ_CHECK(remaining == 0 || *cursor != '#');
        FUZZ_CHECK(texts.count("stale") == 0 || read > 0);
        // Each entry "#key#value#" is in the bytes read, and the map encoded
        // again decodes to itself.
        std::string encoded;
        for (const auto &entry : texts) {
            FUZZ_CHECK(!entry.first.empty() && !entry.second.empty());
            FUZZ_CHECK(entry.first.find('#') == std::string::npos);
            FUZZ_CHECK(entry.second.find('#') == std::string::npos);
            const std::string item = "#" + entry.first + "#" + entry.second + "#";
            FUZZ_CHECK(std::string(reinterpret_cast<const char *>(data), read).find(item)
                       != std::string::npos);
            encoded += item;
        }
        std::map<std::string, std::string> again;
        const auto *bytes = reinterpret_cast<const unsigned char *>(encoded.data());
        unsigned int left = static_cast<unsigned int>(encoded.size());
        FUZZ_CHECK(CDescriptionParser::Decode(bytes, left, again) && left == 0 && again == texts);
        for (const auto &entry : texts)
            CheckLink(entry.second);
    } else {
        FUZZ_CHECK(read > 0);
    }
    CheckLink(std::string(reinterpret_cast<const char *>(data), size));
    return 0;
}
