/*
 * Tests the coding of server action payloads and CServerAPDU's response handling, building the
 * payloads with the Hex, Cat, Be32 and Text helpers, where lengths are 4-byte big-endian. The
 * tests fix the exact encodings of execute-action, card-reset-result and APDU-list-result
 * payloads. They also cover how the decoders treat sizes: exact lengths, cut entries, counts that
 * cannot fit, and 32-bit lengths that would wrap. Each table row names itself with SCOPED_TRACE,
 * so a failure points at its row. The last two tests cover matching an expected response against
 * the end of an answer and collecting chained 61xx responses.
 */
#include "action_payloads.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

namespace {

using TextMap = std::map<std::string, std::string>;

// 32 distinct bytes, so a shifted or truncated identifier cannot compare equal.
const Bytes Uid = Hex("000102030405060708090a0b0c0d0e0f 101112131415161718191a1b1c1d1e1f");

// Builds a service with the given sequence number, Uid and one English name, and no parameters.
CServerAction Service(uint32_t sequence)
{
    CServerAction service;
    service.m_sequenceNumber = sequence;
    std::copy(Uid.begin(), Uid.end(), service.m_uniqueIdentifier);
    service.m_names = {{"EN", "Renew PIN"}};
    return service;
}

TEST(ActionPayloads, ExecuteActionCarriesTheServiceAndItsValues)
{
    CServerAction service = Service(0x01020304);
    // Without parameters the payload is the sequence number, the identifier and a zero length for
    // the parameter text.
    EXPECT_EQ(EncodeExecuteAction(service), Cat({Hex("01020304"), Uid, Hex("00000000")}));

    CServerParameter pin;
    pin.m_name = "PIN";
    pin.m_value = Text("1234");
    CServerParameter note;
    note.m_name = "NOTE";
    note.m_value = Text("a#b"); // sent as it is, not escaped
    CServerParameter empty;
    service.m_parameters = {pin, note, empty};
    // Each parameter becomes #name#value#: "#PIN#1234#" is 10 bytes, "#NOTE#a#b#" is 10, and the
    // unnamed empty one "###" is 3, giving the prefix 23.
    EXPECT_EQ(EncodeExecuteAction(service),
              Cat({Hex("01020304"), Uid, Be32(10 + 10 + 3), Text("#PIN#1234##NOTE#a#b####")}));
}

// A payload must be exactly four bytes. A value of 1 means cold reset and 2 means warm reset; any
// other value is BAD_TYPE, but it is still written to type, as 3 and 0x01000001 show.
TEST(ActionPayloads, MakeCardResetNeedsFourBytesAndTypeOneOrTwo)
{
    struct Case {
        const char *payload;
        MakeCardResetResult result;
        uint32_t type;
    } cases[] = {
        {"00000001", MAKE_CARD_RESET_OK, COLD_RESET},
        {"00000002", MAKE_CARD_RESET_OK, WARM_RESET},
        {"00000000", MAKE_CARD_RESET_BAD_TYPE, 0},
        {"00000003", MAKE_CARD_RESET_BAD_TYPE, 3},
        {"01000001", MAKE_CARD_RESET_BAD_TYPE, 0x01000001},
        {"0000000100", MAKE_CARD_RESET_BAD_SIZE, 0xDEAD},
        {"000001", MAKE_CARD_RESET_BAD_SIZE, 0xDEAD},
        {"", MAKE_CARD_RESET_BAD_SIZE, 0xDEAD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        const Bytes payload = Hex(c.payload);
        // 0xDEAD is a sentinel: in the BAD_SIZE rows it must survive, proving type was not
        // written.
        uint32_t type = 0xDEAD;
        EXPECT_EQ(DecodeMakeCardReset(Data(payload), Size(payload), type), c.result);
        EXPECT_EQ(type, c.type);
    }
}

TEST(ActionPayloads, CardResetResultAndApduListResult)
{
    const Bytes atr = Hex("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A");
    // The ATR is 20 bytes, hence the prefix 0x14; no ATR encodes as a lone zero length.
    EXPECT_EQ(EncodeCardResetResult(atr.data(), Size(atr)), Cat({Hex("00000014"), atr}));
    EXPECT_EQ(EncodeCardResetResult(nullptr, 0), Hex("00000000"));

    CServerAPDU apdu;
    apdu.m_apduId = 0x0A0B0C0D;
    apdu.m_response = Hex("6A 82");
    // Identifier, response length, response; an empty response leaves only the two 4-byte fields.
    EXPECT_EQ(EncodeApduListResult(apdu), Hex("0A0B0C0D 00000002 6A82"));
    apdu.m_response.clear();
    EXPECT_EQ(EncodeApduListResult(apdu), Hex("0A0B0C0D 00000000"));
}

// Identifier, command length, command, expected length, expected response: 12 bytes of header plus
// the two byte strings.
Bytes Entry(uint32_t id, const Bytes &command, const Bytes &expected)
{
    return Cat({Be32(id), Be32(Size(command)), command, Be32(Size(expected)), expected});
}

struct ApduCase {
    const char *name;
    Bytes payload;
    std::vector<uint32_t> ids; // identifiers of the APDUs decoded, in order
};

TEST(ActionPayloads, ApduListDecodesTheEntriesThatFit)
{
    const Bytes select = Hex("00A4040C07A0000000770107");
    const Bytes ok = Hex("9000");
    // 4 + 4 + 1 + 4 = 13 bytes, the smallest entry these rows decode; a 12-byte entry with an
    // empty command is never decoded.
    const Bytes one = Entry(1, Hex("00"), {}); // 13 bytes
    // Traced rows: "17 bytes" is a count plus one 13-byte entry. In the minimum row, only 24 bytes
    // follow a count of 2, not more than 2 x 12, so nothing is decoded; the 26 bytes of the next
    // row decode both entries. In "first command longer", 9 bytes follow the command length, but 6
    // command bytes plus a 4-byte response length need 10.
    const ApduCase cases[] = {
        {"two entries",
         Cat({Be32(2), Entry(1, select, ok), Entry(2, Hex("00B0000000"), {})}),
         {1, 2}},
        {"17 bytes", Cat({Be32(1), one}), {1}},
        {"count reached, the rest ignored",
         Cat({Be32(1), Entry(5, select, ok), Entry(6, select, ok)}),
         {5}},
        {"12 bytes left stop the list",
         Cat({Be32(2), Entry(1, Hex("0102030405"), ok), Entry(2, {}, {})}),
         {1}},
        {"second entry's command cut",
         Cat({Be32(2), Entry(1, select, ok), Be32(2), Be32(40), Bytes(20, 0)}),
         {1}},
        {"second entry's response cut",
         Cat({Be32(2), Entry(1, select, ok), Be32(2), Be32(1), Hex("00"), Be32(9), Bytes(8, 0)}),
         {1}},
        {"exactly 16 bytes", Cat({Be32(1), Entry(1, {}, {})}), {}},
        {"count 0", Cat({Be32(0), Entry(1, select, ok)}), {}},
        {"12-byte minimum of the count does not fit",
         Cat({Be32(2), one, Hex("00 00 00 00 00 00 00 00 00 00 00")}),
         {}},
        {"two shortest entries that can follow each other",
         Cat({Be32(2), one, Entry(2, Hex("00"), {})}),
         {1, 2}},
        {"first command longer than the payload",
         Cat({Be32(1), Be32(1), Be32(6), Bytes(9, 0)}),
         {}},
        {"first response one byte longer than the payload",
         Cat({Be32(1), Be32(1), Be32(1), Hex("00"), Be32(2), Hex("90")}),
         {}},
        {"first response fits",
         Cat({Be32(1), Be32(1), Be32(1), Hex("00"), Be32(1), Hex("90")}),
         {1}},
    };
    for (const ApduCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The vector starts with three elements, and rows expecting no ids show that the decoder
        // replaces its contents rather than appending.
        std::vector<CServerAPDU> apdus(3);
        DecodeApduList(Data(c.payload), Size(c.payload), apdus);
        std::vector<uint32_t> ids;
        for (const CServerAPDU &apdu : apdus)
            ids.push_back(apdu.m_apduId);
        EXPECT_EQ(ids, c.ids);
    }

    std::vector<CServerAPDU> apdus;
    // Checks the decoded bytes themselves: the full-width id 0xFFFFFFFF survives and an empty
    // expected response stays empty.
    const Bytes payload =
        Cat({Be32(2), Entry(1, select, ok), Entry(0xFFFFFFFF, Hex("00B0000000"), {})});
    DecodeApduList(payload.data(), Size(payload), apdus);
    ASSERT_EQ(apdus.size(), 2u);
    EXPECT_EQ(apdus[0].m_commandApdu, select);
    EXPECT_EQ(apdus[0].m_response, ok);
    EXPECT_EQ(apdus[1].m_apduId, 0xFFFFFFFFu);
    EXPECT_EQ(apdus[1].m_commandApdu, Hex("00B0000000"));
    EXPECT_TRUE(apdus[1].m_response.empty());
}

// Lengths close to 2^32 must end the list, not wrap into small numbers.
TEST(ActionPayloads, ApduListStopsAtLengthsThatWouldWrap)
{
    const Bytes first = Entry(1, Hex("00"), Hex("9000"));
    const Bytes filler(24, 0);
    // A length is compared against what remains, not added to an offset first. For example, an
    // offset plus 0xFFFFFFFC in 32 bits would land 4 bytes back, and the second entry would appear
    // to fit. With a wrapping count, 0x15555556 x 12 truncates to 8, less than the 13 bytes that
    // follow.
    const ApduCase cases[] = {
        {"command length 0xFFFFFFFC",
         Cat({Be32(2), first, Be32(2), Be32(0xFFFFFFFC), filler}),
         {1}},
        {"command length 0xFFFFFFFF",
         Cat({Be32(2), first, Be32(2), Be32(0xFFFFFFFF), filler}),
         {1}},
        {"response length 0xFFFFFFFC",
         Cat({Be32(2), first, Be32(2), Be32(0), Be32(0xFFFFFFFC), filler}),
         {1}},
        {"response length 0xFFFFFFF8 after a 4-byte command",
         Cat({Be32(2), first, Be32(2), Be32(4), Bytes(4, 0), Be32(0xFFFFFFF8), filler}),
         {1}},
        // 12 x count is 2^32 + 8 here: the one entry must not pass for the whole list.
        {"count whose minimum size wraps", Cat({Be32(0x15555556), Entry(1, Hex("00"), {})}), {}},
    };
    for (const ApduCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CServerAPDU> apdus;
        DecodeApduList(Data(c.payload), Size(c.payload), apdus);
        std::vector<uint32_t> ids;
        for (const CServerAPDU &apdu : apdus)
            ids.push_back(apdu.m_apduId);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST(ActionPayloads, ActionFinishedChecksTheServiceAndReadsTheMessage)
{
    const CServerAction service = Service(42);
    // A payload of just these 36 bytes, sequence number and identifier, is complete. An optional
    // 4-byte length and message may follow, while 37 to 39 bytes leave a partial length.
    const Bytes head = Cat({Be32(42), Uid});
    Bytes otherUid = Uid;
    // Flips the lowest bit of the last identifier byte, so only the identifier check can fail.
    otherUid[31] ^= 1;
    struct Case {
        const char *name;
        Bytes payload;
        ActionFinishedResult result;
        TextMap messages;
    } cases[] = {
        {"36 bytes", head, ACTION_FINISHED_OK, {}},
        {"40 bytes without a message", Cat({head, Be32(0)}), ACTION_FINISHED_OK, {}},
        {"message length 0 and more bytes",
         Cat({head, Be32(0), Text("ignored")}),
         ACTION_FINISHED_OK,
         {}},
        {"50 bytes with a text map",
         Cat({head, Be32(10), Text("#EN#Hello#")}),
         ACTION_FINISHED_OK,
         {{"EN", "Hello"}}},
        {"plain text", Cat({head, Be32(5), Text("Done!")}), ACTION_FINISHED_OK, {{"EN", "Done!"}}},
        {"map that fails is plain text",
         Cat({head, Be32(5), Text("#EN##")}),
         ACTION_FINISHED_OK,
         {{"EN", "#EN##"}}},
        {"bytes after the message ignored",
         Cat({head, Be32(3), Text("Hi!tail")}),
         ACTION_FINISHED_OK,
         {{"EN", "Hi!"}}},
        {"message fills the payload",
         Cat({head, Be32(1), Text("x")}),
         ACTION_FINISHED_OK,
         {{"EN", "x"}}},
        {"35 bytes", Bytes(head.begin(), head.end() - 1), ACTION_FINISHED_BAD_SIZE, {}},
        {"37 bytes", Cat({head, Hex("00")}), ACTION_FINISHED_BAD_SIZE, {}},
        {"39 bytes", Cat({head, Hex("000000")}), ACTION_FINISHED_BAD_SIZE, {}},
        {"empty", {}, ACTION_FINISHED_BAD_SIZE, {}},
        {"other sequence number", Cat({Be32(43), Uid}), ACTION_FINISHED_BAD_SEQUENCE_NUMBER, {}},
        {"other identifier",
         Cat({Be32(42), otherUid, Be32(0)}),
         ACTION_FINISHED_BAD_UNIQUE_IDENTIFIER,
         {}},
        {"message one byte longer than the payload",
         Cat({head, Be32(6), Text("Hello")}),
         ACTION_FINISHED_MESSAGE_TOO_LONG,
         {}},
        {"message length 0xFFFFFFFF",
         Cat({head, Be32(0xFFFFFFFF), Text("Hello")}),
         ACTION_FINISHED_MESSAGE_TOO_LONG,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ActionFinishedPayload finished;
        // The stale OLD entry must be gone after every row, even failures, and m_hasMessage must
        // match whether a message was stored. Text parsed as #lang#text# becomes a map; anything
        // else is stored whole under EN.
        finished.m_messages = {{"OLD", "entry"}};
        EXPECT_EQ(ParseActionFinished(Data(c.payload), Size(c.payload), service, finished),
                  c.result);
        EXPECT_EQ(finished.m_messages, c.messages);
        EXPECT_EQ(finished.m_hasMessage, !c.messages.empty());
    }

    // The sequence number read from the payload is stored in finished even when it does not match
    // the service.
    ActionFinishedPayload finished;
    const Bytes wrong = Cat({Be32(7), Uid});
    EXPECT_EQ(ParseActionFinished(wrong.data(), Size(wrong), service, finished),
              ACTION_FINISHED_BAD_SEQUENCE_NUMBER);
    EXPECT_EQ(finished.m_sequenceNumber, 7u);
}

// The expected bytes must equal the last bytes of the answer. An empty expectation matches any
// answer, and an answer shorter than the expectation is TOO_SHORT rather than MISMATCH.
TEST(ServerApdu, ResponseCheckComparesTheEndOfTheAnswer)
{
    struct Case {
        const char *expected;
        const char *answer;
        CServerAPDU::ResponseCheck check;
    } cases[] = {
        {"9000", "0102 9000", CServerAPDU::RESPONSE_OK},
        {"9000", "9000", CServerAPDU::RESPONSE_OK},
        {"", "", CServerAPDU::RESPONSE_OK},
        {"", "6A82", CServerAPDU::RESPONSE_OK},
        {"0102 9000", "0102 9000", CServerAPDU::RESPONSE_OK},
        {"9000", "6A82", CServerAPDU::RESPONSE_MISMATCH},
        {"0102 9000", "0103 9000", CServerAPDU::RESPONSE_MISMATCH},
        {"9000", "90", CServerAPDU::RESPONSE_TOO_SHORT},
        {"9000", "", CServerAPDU::RESPONSE_TOO_SHORT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.expected) + " / " + c.answer);
        EXPECT_EQ(CServerAPDU::CheckResponse(Hex(c.expected), Hex(c.answer)), c.check);
    }
}

// An answer ending in 61xx has more data, and xx, here 0x10, becomes the last byte of the GET
// RESPONSE command. Each appended answer drops the previous two status bytes before adding its own
// data and status.
TEST(ServerApdu, ResponseChainingCollectsDataAndKeepsTheLastStatusWord)
{
    Bytes collected = Hex("0102 6110");
    ASSERT_TRUE(CServerAPDU::HasMoreData(collected));
    EXPECT_EQ(CServerAPDU::GetResponseCommand(collected.back()), Hex("00C0000010"));
    CServerAPDU::AppendChainedResponse(collected, Hex("0304 6102"));
    EXPECT_EQ(collected, Hex("0102 0304 6102"));
    CServerAPDU::AppendChainedResponse(collected, Hex("05 9000"));
    EXPECT_EQ(collected, Hex("0102 0304 05 9000"));
    EXPECT_FALSE(CServerAPDU::HasMoreData(collected));
    EXPECT_EQ(CServerAPDU::CheckResponse(Hex("9000"), collected), CServerAPDU::RESPONSE_OK);

    // 6100 still means more data. A single byte cannot hold a status word, and 61 counts only as
    // the first of the last two bytes.
    EXPECT_TRUE(CServerAPDU::HasMoreData(Hex("6100")));
    EXPECT_FALSE(CServerAPDU::HasMoreData(Hex("61")));
    EXPECT_FALSE(CServerAPDU::HasMoreData(Hex("6110 00")));
}

} // namespace
