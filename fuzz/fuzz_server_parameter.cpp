// CServerParameter::Decode on arbitrary parameters blocks. The bytes it read
// must be exactly its records one after the other, each with the labels it
// gave, and it must stop only at the block's end or before a byte that is
// not '#'.
#include "fuzz_check.h"
#include "server_parameter.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

// The bytes from offset up to the next '#' within the first end bytes, and
// offset moved past that '#'.
std::string Field(const uint8_t *data, size_t end, size_t &offset)
{
    const size_t start = offset;
    while (offset < end && data[offset] != '#')
        ++offset;
    FUZZ_CHECK(offset < end);
    ++offset;
    return std::string(reinterpret_cast<const char *>(data) + start, offset - 1 - start);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Not empty on entry: the decoder empties it first.
    std::vector<CServerParameter> parameters(1);
    const unsigned char *cursor = data;
    unsigned int remaining = static_cast<unsigned int>(size);
    const bool ok = CServerParameter::Decode(cursor, remaining, parameters);
    FUZZ_CHECK(remaining <= size);
    const size_t read = size - remaining;
    FUZZ_CHECK(size == 0 || cursor == data + read);
    if (!ok)
        return 0;
    FUZZ_CHECK(remaining == 0 || *cursor != '#');

    size_t offset = 0;
    for (const CServerParameter &parameter : parameters) {
        FUZZ_CHECK(parameter.m_value.empty());
        FUZZ_CHECK(offset < read && data[offset] == '#');
        ++offset;
        FUZZ_CHECK(Field(data, read, offset) == parameter.m_name);
        FUZZ_CHECK(offset < read && data[offset] == '<');
        ++offset;
        // Labels "#key#value#" up to the closing ">#"; a later key replaces
        // an earlier one.
        std::map<std::string, std::string> labels;
        while (offset < read && data[offset] == '#') {
            ++offset;
            const std::string key = Field(data, read, offset);
            const std::string value = Field(data, read, offset);
            FUZZ_CHECK(!key.empty() && !value.empty());
            labels[key] = value;
        }
        FUZZ_CHECK(labels == parameter.m_labels);
        FUZZ_CHECK(offset + 2 <= read && data[offset] == '>' && data[offset + 1] == '#');
        offset += 2;
    }
    FUZZ_CHECK(offset == read);
    return 0;
}
