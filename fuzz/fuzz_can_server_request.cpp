// The CAN server's reading of a client's block: the hello check, the command
// parser and the PACE request's numbers, on arbitrary blocks.
#include "can_messages.h"
#include "can_protocol.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace eidkd::canproto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The server's buffer: one block of at most 4095 bytes and room for the
    // terminator that the parser writes. Static, as the parser runs many
    // millions of times.
    static char buffer[kMessageSize + 1];
    if (size >= kMessageSize)
        size = kMessageSize - 1;
    if (size > 0)
        std::memcpy(buffer, data, size);
    buffer[size] = 0;
    const char *const original = reinterpret_cast<const char *>(data);

    const bool hello = IsClientHello(buffer, size);
    FUZZ_CHECK(hello == (size >= kClientHelloLength
                         && std::memcmp(data, szHelloClientHeader, kClientHelloLength) == 0));

    static ClientCommand command;
    const bool parsed = ParseCommand(buffer, size, &command);
    if (!parsed) {
        FUZZ_CHECK(command.fields.empty());
        return 0;
    }
    FUZZ_CHECK(size > kCommandHeaderLength);
    FUZZ_CHECK(std::memcmp(original, szCmdHeader, kCommandHeaderLength) == 0);
    FUZZ_CHECK(!command.fields.empty());
    const char *const textBegin = buffer + kCommandHeaderLength;
    const char *const end = buffer + size;
    const char *previousEnd = textBegin;
    for (const char *field : command.fields) {
        // Each field is a non-empty piece of the text after the header, in
        // order, without a separator, standing where it stood in the block.
        FUZZ_CHECK(field >= previousEnd && field < end);
        const size_t length = std::strlen(field);
        FUZZ_CHECK(length > 0 && field + length <= end);
        FUZZ_CHECK(std::memchr(field, kFieldSeparator, length) == nullptr);
        FUZZ_CHECK(std::memcmp(field, original + (field - buffer), length) == 0);
        FUZZ_CHECK(field == textBegin || field[-1] == 0 || field[-1] == kFieldSeparator);
        previousEnd = field + length;
    }
    const char *name = command.fields[0];
    switch (command.name) {
    case CommandName::Pace:
        FUZZ_CHECK(std::strcmp(name, kPace) == 0);
        break;
    case CommandName::Cache:
        FUZZ_CHECK(std::strcmp(name, kCache) == 0);
        break;
    case CommandName::Set:
        FUZZ_CHECK(std::strcmp(name, kSet) == 0);
        break;
    case CommandName::UiStarted:
        FUZZ_CHECK(std::strcmp(name, kUiStarted) == 0);
        break;
    case CommandName::Other:
        FUZZ_CHECK(std::strcmp(name, kPace) != 0 && std::strcmp(name, kCache) != 0
                   && std::strcmp(name, kSet) != 0 && std::strcmp(name, kUiStarted) != 0);
        break;
    }
    FUZZ_CHECK(command.Field(command.fields.size()) == nullptr);
    for (size_t i = 1; i < command.fields.size(); ++i) {
        // The PACE request's numbers: any field may be read as one.
        const int length = PaceCanLength(IntegerField(command.Field(i)));
        FUZZ_CHECK(length >= 1 && length <= kMaxCanLengthCap);
    }
    return 0;
}
