/*
 * Tests the provisioning frame codec: CProvisioningMessage::Encode byte for byte, Decode on
 * accepted and refused frames, and CEncodingHelper::CalculateXOR. Frames are built here by Frame
 * as four big-endian header words, version, declared length, command and checksum, followed by the
 * payload, so any field can be forged. The local Decode takes Decode's result into a unique_ptr,
 * and a null result is how a refusal shows.
 */
#include "encoding_helper.h"
#include "provisioning_message.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A frame with a free choice of header fields; the checksum is the bytewise
// XOR of the header and the zero-padded payload, unless given.
Bytes Frame(uint32_t version, uint32_t declaredLength, uint32_t command, const Bytes &payload)
{
    // Checksum bytes start at zero; every other byte, header or payload, is XORed into byte 12 + i
    // % 4. For MAKE_CARD_RESET the last bytes give 01 ^ 0c ^ 04 ^ 01 = 08, the 00000008 of the
    // worked example.
    Bytes frame = Cat({Be32(version), Be32(declaredLength), Be32(command), Bytes(4, 0), payload});
    for (size_t i = 0; i < frame.size(); ++i)
        if (i < 12 || i >= 16)
            frame[12 + i % 4] ^= frame[i];
    return frame;
}

Bytes Frame(uint32_t version, uint32_t command, const Bytes &payload)
{
    // The declared length is the payload size plus 8: a 4-byte payload gives 12, 0x0c.
    return Frame(version, Size(payload) + 8, command, payload);
}

std::unique_ptr<CProvisioningMessage> Decode(const Bytes &frame)
{
    return std::unique_ptr<CProvisioningMessage>(
        CProvisioningMessage::Decode(Data(frame), Size(frame)));
}

struct WorkedExample {
    const char *name;
    CProvisioningMessage message;
    const char *frame;
    bool decodes; // frames under 20 bytes are never accepted from the server
};

TEST(ProvisioningMessage, WorkedExamplesByteForByte)
{
    // Its payload is the data's length as a big-endian word, then the data: "abc" gives 00000003
    // 616263, 7 bytes, and a declared length of 7 + 8 = 15, 0x0f.
    const CAskForActionListMessage ask(reinterpret_cast<const unsigned char *>("abc"), 3);
    const WorkedExample examples[] = {
        {"END_OF_ACTIONS", CProvisioningMessage(1, END_OF_ACTIONS),
         "00000001 00000008 0000000a 00000003", false},
        {"MAKE_CARD_RESET", CProvisioningMessage(1, MAKE_CARD_RESET, Be32(1)),
         "00000001 0000000c 00000004 00000008 00000001", true},
        {"ASK_FOR_ACTION_LIST", ask, "00000001 0000000f 00000001 6162630c 00000003 616263", true},
    };
    for (const WorkedExample &example : examples) {
        SCOPED_TRACE(example.name);
        Bytes encoded;
        example.message.Encode(encoded);
        EXPECT_EQ(encoded, Hex(example.frame));

        auto decoded = Decode(Hex(example.frame));
        // END_OF_ACTIONS makes a 16-byte frame, so only its encoding is checked.
        ASSERT_EQ(decoded != nullptr, example.decodes);
        if (decoded) {
            EXPECT_EQ(decoded->m_version, example.message.m_version);
            EXPECT_EQ(decoded->m_command, example.message.m_command);
            EXPECT_EQ(decoded->m_payload, example.message.m_payload);
        }
    }
    EXPECT_EQ(ask.m_version, 1);
    EXPECT_EQ(ask.m_command, ASK_FOR_ACTION_LIST);
}

TEST(ProvisioningMessage, CalculateXorFoldsLittleEndianGroupsWithZeroPadding)
{
    struct Case {
        unsigned int seed;
        const char *data;
        unsigned int expected;
    } cases[] = {
        {0, "", 0},
        {0x12345678, "", 0x12345678},
        {0, "11", 0x00000011},
        {0, "1122", 0x00002211},
        {0, "112233", 0x00332211},
        {0, "11223344", 0x44332211},
        {0, "11223344 55", 0x44332244},
        {0xFFFFFFFF, "11223344 11223344", 0xFFFFFFFF},
        {0x01000000, "00000001", 0},
    };
    // Bytes fold little-endian into the seed, with short groups padded with zeros: 11223344 55
    // gives 0x44332211 ^ 0x00000055 = 0x44332244, and 00000001 cancels a seed of 0x01000000.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        const Bytes data = Hex(c.data);
        EXPECT_EQ(CEncodingHelper::CalculateXOR(c.seed, Data(data), data.size()), c.expected);
    }
}

TEST(ProvisioningMessage, EncodeSizesTheOutputToTheFrameAndSendsNoPadding)
{
    for (size_t payloadSize : {0, 1, 2, 3, 4, 5, 7}) {
        SCOPED_TRACE(payloadSize);
        Bytes payload;
        for (size_t i = 0; i < payloadSize; ++i)
            payload.push_back(static_cast<unsigned char>(0xA0 + i));
        const CProvisioningMessage message(1, APDU_LIST_RESULT, payload);

        // Encode sets the output's size to the frame's: a 100-byte buffer shrinks and a 3-byte one
        // grows to the same bytes, and odd-sized payloads are sent with no padding to four bytes.
        Bytes longer(100, 0xEE);
        message.Encode(longer);
        EXPECT_EQ(longer, Frame(1, APDU_LIST_RESULT, payload));

        Bytes shorter(3, 0xEE);
        message.Encode(shorter);
        EXPECT_EQ(shorter, longer);
    }
}

TEST(ProvisioningMessage, DecodeAcceptsSupportedFrames)
{
    struct Case {
        const char *name;
        Bytes frame;
        int version;
        int command;
        Bytes payload;
    } cases[] = {
        {"smallest frame, 20 bytes", Frame(1, 12, 4, Be32(2)), 1, 4, Be32(2)},
        {"command 0 passes", Frame(1, 0, Be32(0)), 1, 0, Be32(0)},
        {"command 10", Frame(1, 10, Text("abcde")), 1, 10, Text("abcde")},
        {"version 2 services list", Frame(2, 2, Text("abcdef")), 2, 2, Text("abcdef")},
        {"payload 1 mod 4", Frame(1, 9, Text("abcde")), 1, 9, Text("abcde")},
        {"payload 2 mod 4", Frame(1, 9, Text("abcdef")), 1, 9, Text("abcdef")},
        {"payload 3 mod 4", Frame(1, 9, Text("abcdefg")), 1, 9, Text("abcdefg")},
        {"4096-byte frame", Frame(1, 6, Bytes(4080, 0x5A)), 1, 6, Bytes(4080, 0x5A)},
    };
    // Accepted sizes run from 20 bytes, header plus a 4-byte payload, to 4096, header plus 4080;
    // payload lengths of every residue modulo 4 pass.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto message = Decode(c.frame);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->m_version, c.version);
        EXPECT_EQ(message->m_command, c.command);
        EXPECT_EQ(message->m_payload, c.payload);
    }
}

TEST(ProvisioningMessage, DecodeRefusesDefectiveFrames)
{
    const Bytes good = Frame(1, 12, 4, Be32(2));
    Bytes cut = good;
    cut.pop_back();
    Bytes flippedPayload = Frame(1, 6, Text("abcdefgh"));
    // Byte 18 is the third payload byte, so the stored checksum no longer fits.
    flippedPayload[18] ^= 0x01;
    Bytes flippedChecksum = good;
    // Byte 15 is the last checksum byte.
    flippedChecksum[15] ^= 0x80;
    Bytes trailingByte = good;
    trailingByte.push_back(0);
    // A wrong command byte with the checksum of the right one.
    Bytes otherCommand = good;
    // Byte 11 is the low byte of the command word, changed from 4 to 5 while the checksum stays
    // that of 4.
    otherCommand[11] = 5;

    struct Case {
        const char *name;
        Bytes frame;
    } cases[] = {
        {"19 bytes", cut},
        {"header only", Frame(1, 10, {})},
        {"length field one more", Frame(1, 13, 4, Be32(2))},
        {"length field one less", Frame(1, 11, 4, Be32(2))},
        {"one byte more received than declared", trailingByte},
        {"version 2 with command 9", Frame(2, 9, Be32(0))},
        {"version 2 with command 1", Frame(2, 1, Be32(0))},
        {"version 3", Frame(3, 2, Be32(0))},
        {"version 0", Frame(0, 2, Be32(0))},
        {"version 1 with command 11", Frame(1, 11, Be32(0))},
        {"command with a high byte set", Frame(1, 0x01000002, Be32(0))},
        {"payload bit flipped", flippedPayload},
        {"checksum bit flipped", flippedChecksum},
        {"command changed", otherCommand},
    };
    // The declared length must equal the bytes received minus 8 exactly, so one more, one less or
    // a trailing byte is refused.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(c.frame), nullptr);
    }
    // A null buffer is refused even with a length of 20.
    EXPECT_EQ(CProvisioningMessage::Decode(nullptr, 20), nullptr);
}

} // namespace
