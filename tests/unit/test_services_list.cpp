/*
 * Exercises the decoders for a services list a server sends. CServerAction::getInstance reads a
 * big-endian count and then that many records. Each record holds a sequence number, a 32-byte
 * unique identifier and length-prefixed blocks for names, descriptions (version 2 only) and
 * parameters. CDescriptionParser decodes the "#key#value#" text maps those blocks hold, and
 * CServerParameter decodes "#name#<map>#" parameter lists. Both advance a cursor and a remaining
 * count that the caller passes by reference. CServerErrorMessage decodes an error code followed by
 * a length-prefixed text, which is either plain text or a text map.
 */
#include "description_parser.h"
#include "server_action.h"
#include "server_error_message.h"
#include "server_parameter.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using TextMap = std::map<std::string, std::string>;

// Every byte differs (0xC0 through 0xDF), so the identifier comparison catches one read from a
// shifted offset.
const Bytes Uid = [] {
    Bytes uid;
    for (int i = 0; i < 32; ++i)
        uid.push_back(static_cast<unsigned char>(0xC0 + i));
    return uid;
}();

// One service record; the descriptions block is written for version 2 only.
Bytes Record(uint32_t sequence, const Bytes &names, const Bytes &parameters,
             const Bytes *descriptions = nullptr)
{
    // Layout: 4-byte sequence, 32-byte identifier, 4-byte names length, then the names. The
    // optional descriptions length and block come next, then the parameters length and block. With
    // empty blocks and no descriptions this is 4+32+4+4 = 44 bytes, the minimal record used below.
    Bytes record = Cat({Be32(sequence), Uid, Be32(Size(names)), names});
    if (descriptions)
        record = Cat({record, Be32(Size(*descriptions)), *descriptions});
    return Cat({record, Be32(Size(parameters)), parameters});
}

// A record whose length fields are given freely.
Bytes RawRecord(uint32_t names, uint32_t parameters, const Bytes &rest)
{
    // No names bytes are written, so the parameters length follows the names length directly. A
    // nonzero names length makes the decoder take its names from the parameters length and rest; a
    // zero one measures the parameters length against rest alone.
    return Cat({Be32(1), Uid, Be32(names), Bytes(), Be32(parameters), rest});
}

TEST(DescriptionParser, DecodesTextMaps)
{
    // Decoding stops without error at a byte that does not open a key ('x', '>'), and reads
    // nothing from a block that does not start with '#'. A repeated key keeps the later value. An
    // empty key or value fails, as does a map cut short before its closing '#'. Example:
    // "#EN#a#>#" consumes six bytes and leaves ">#" to the caller.
    struct Case {
        const char *block;
        bool ok;
        TextMap map;
        unsigned int consumed; // bytes read when the map decodes
    } cases[] = {
        {"#EN#Renew PIN##KD#Xyz#", true, {{"EN", "Renew PIN"}, {"KD", "Xyz"}}, 22},
        {"#EN#a##EN#b#", true, {{"EN", "b"}}, 12},
        {"", true, {}, 0},
        {"xyz#EN#a#", true, {}, 0},
        {"#EN#a#>#", true, {{"EN", "a"}}, 6},
        {"#EN#a#x#KD#b#", true, {{"EN", "a"}}, 6},
        {"#EN##", false, {}, 0},
        {"##x#", false, {}, 0},
        {"#EN#a", false, {}, 0},
        {"#EN#", false, {}, 0},
        {"#EN", false, {}, 0},
        {"#", false, {}, 0},
        {"#EN#a##", false, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.block);
        const Bytes block = Text(c.block);
        const unsigned char *cursor = Data(block);
        unsigned int remaining = Size(block);
        // No block holds this entry, so every successful case shows that the map is cleared before
        // decoding, even for an empty block.
        TextMap map = {{"OLD", "entry"}};
        ASSERT_EQ(CDescriptionParser::Decode(cursor, remaining, map), c.ok);
        if (c.ok) {
            EXPECT_EQ(map, c.map);
            EXPECT_EQ(remaining, block.size() - c.consumed);
            EXPECT_EQ(cursor, Data(block) + c.consumed);
        }
    }

    // A null cursor decodes as an empty map whatever the remaining count says, and it still clears
    // the map.
    const unsigned char *none = nullptr;
    unsigned int remaining = 5;
    TextMap map = {{"OLD", "entry"}};
    EXPECT_TRUE(CDescriptionParser::Decode(none, remaining, map));
    EXPECT_TRUE(map.empty());
}

TEST(DescriptionParser, StaysInsideTheGivenCount)
{
    // The count ends the block although the bytes go on.
    const Bytes bytes = Text("#EN#abc#KD#x#");
    const unsigned char *cursor = bytes.data();
    // Seven bytes end inside the value, before its closing '#', so the decode fails. Eight bytes
    // include that '#', and the map ends there although "#KD#x#" follows in memory.
    unsigned int remaining = 7; // "#EN#abc"
    TextMap map;
    EXPECT_FALSE(CDescriptionParser::Decode(cursor, remaining, map));
    cursor = bytes.data();
    remaining = 8;
    EXPECT_TRUE(CDescriptionParser::Decode(cursor, remaining, map));
    EXPECT_EQ(map, (TextMap {{"EN", "abc"}}));
}

TEST(ServerParameter, DecodesParameterBlocks)
{
    struct Expected {
        std::string name;
        TextMap labels;
    };
    // A parameter is '#', its name, "#<", a label map, ">#"; the name and the label map may both
    // be empty. A byte other than '>' after the map, or a second parameter cut short, fails the
    // whole block. A block not starting with '#' gives no parameters, and bytes after a complete
    // parameter end the list: "#P#<>#tail" consumes six bytes.
    struct Case {
        const char *block;
        bool ok;
        std::vector<Expected> parameters;
        unsigned int consumed;
    } cases[] = {
        {"#PIN#<#EN#New PIN#>##CODE#<>#", true, {{"PIN", {{"EN", "New PIN"}}}, {"CODE", {}}}, 29},
        {"#PHONE#<#EN#Phone number##KD#Tel#>#",
         true,
         {{"PHONE", {{"EN", "Phone number"}, {"KD", "Tel"}}}},
         35},
        {"##<>#", true, {{"", {}}}, 5},
        {"#P#<>#tail", true, {{"P", {}}}, 6},
        {"", true, {}, 0},
        {"x#P#<>#", true, {}, 0},
        {"#PIN#x#", false, {}, 0},
        {"#P#<#EN#L#>", false, {}, 0},
        {"#P#<#EN#L#", false, {}, 0},
        {"#P#<#EN#L#>x", false, {}, 0},
        {"#P#<#EN##>#", false, {}, 0},
        {"#P#<x>#", false, {}, 0},
        {"#P#", false, {}, 0},
        {"#P", false, {}, 0},
        {"#", false, {}, 0},
        {"#P#<>##Q#<", false, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.block);
        const Bytes block = Text(c.block);
        const unsigned char *cursor = Data(block);
        unsigned int remaining = Size(block);
        // The vector starts with one default element, so a successful decode must replace its
        // contents; the loop below also shows that no parameter gets a value.
        std::vector<CServerParameter> parameters(1);
        ASSERT_EQ(CServerParameter::Decode(cursor, remaining, parameters), c.ok);
        if (!c.ok)
            continue;
        ASSERT_EQ(parameters.size(), c.parameters.size());
        for (size_t i = 0; i < parameters.size(); ++i) {
            EXPECT_EQ(parameters[i].m_name, c.parameters[i].name);
            EXPECT_EQ(parameters[i].m_labels, c.parameters[i].labels);
            EXPECT_TRUE(parameters[i].m_value.empty());
        }
        EXPECT_EQ(remaining, block.size() - c.consumed);
        EXPECT_EQ(cursor, Data(block) + c.consumed);
    }
}

bool GetInstance(unsigned int version, const Bytes &payload, std::vector<CServerAction> &out)
{
    // Forwards the payload as a pointer and a length; out receives the decoded services.
    return CServerAction::getInstance(version, Data(payload), Size(payload), out);
}

TEST(ServerAction, DecodesServicesLists)
{
    const Bytes names = Text("#EN#Renew PIN##KD#Xyz#");
    const Bytes parameters = Text("#PIN#<#EN#New PIN#>##CODE#<>#");
    const Bytes descriptions = Text("#EN#Renews PIN2#");
    const Bytes empty;

    // out starts with three elements; the size checks after each call show that the decoder
    // replaces the contents rather than appending.
    std::vector<CServerAction> out(3);
    // Version 1 has no descriptions block. The second record's parameters "x" do not start with
    // '#', so that record decodes with no parameters instead of failing.
    ASSERT_TRUE(GetInstance(
        1, Cat({Be32(2), Record(7, names, parameters), Record(8, Text("#EN#Other#"), Text("x"))}),
        out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].m_sequenceNumber, 7u);
    EXPECT_EQ(Bytes(out[0].m_uniqueIdentifier, out[0].m_uniqueIdentifier + 32), Uid);
    EXPECT_EQ(out[0].m_names, (TextMap {{"EN", "Renew PIN"}, {"KD", "Xyz"}}));
    EXPECT_TRUE(out[0].m_descriptions.empty());
    ASSERT_EQ(out[0].m_parameters.size(), 2u);
    EXPECT_EQ(out[0].m_parameters[0].m_name, "PIN");
    EXPECT_EQ(out[0].m_parameters[0].m_labels, (TextMap {{"EN", "New PIN"}}));
    EXPECT_EQ(out[0].m_parameters[1].m_name, "CODE");
    EXPECT_EQ(out[1].m_sequenceNumber, 8u);
    // The record has only an EN name, so "Other" comes through GetName's fallback to English.
    EXPECT_EQ(out[1].GetName("KD"), "Other");
    EXPECT_TRUE(out[1].m_parameters.empty());

    // Version 2 reads a descriptions block between the names and the parameters.
    ASSERT_TRUE(GetInstance(2, Cat({Be32(1), Record(9, names, parameters, &descriptions)}), out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].m_descriptions, (TextMap {{"EN", "Renews PIN2"}}));
    EXPECT_EQ(out[0].m_parameters.size(), 2u);

    // Blocks that stop early are skipped by their lengths; trailing bytes are ignored.
    ASSERT_TRUE(
        GetInstance(2,
                    Cat({Be32(2), Record(1, Text("xx#EN#a#"), Text("yy"), &empty),
                         Record(2, names, Text("-"), &descriptions), Text("trailing bytes")}),
                    out));
    ASSERT_EQ(out.size(), 2u);
    // The names "xx#EN#a#" stop at their first byte, so the record keeps empty names; decoding
    // then moves on by the declared length, not by what the map consumed.
    EXPECT_TRUE(out[0].m_names.empty());
    EXPECT_EQ(out[1].m_sequenceNumber, 2u);
    EXPECT_EQ(out[1].GetName("EN"), "Renew PIN");

    // A copy is deep.
    CServerAction copy = out[1];
    out[1].m_names.clear();
    EXPECT_EQ(copy.GetName("EN"), "Renew PIN");
}

TEST(ServerAction, AcceptAndRefuseEdges)
{
    const Bytes empty;
    const Bytes minimal = Record(1, empty, empty); // 44 bytes
    const Bytes oneByteParameters = Record(1, empty, Text("x"));
    // A record must be longer than 44 bytes. A lone minimal record fails, but one more byte,
    // trailing or in the parameters, passes. With a count of 2, the bytes left after the first
    // record must again exceed 44. A count of zero passes whatever follows it, and fewer than four
    // bytes fail. A version 1 record read as version 2 has its parameters length taken as a
    // descriptions length, which leaves no bytes for a parameters length.
    struct Case {
        const char *name;
        unsigned int version;
        Bytes payload;
        bool ok;
        size_t services;
    } cases[] = {
        {"count 0 in 4 bytes", 1, Be32(0), true, 0},
        {"count 0 with more bytes", 1, Cat({Be32(0), minimal}), true, 0},
        {"3 bytes", 1, Hex("000000"), false, 0},
        {"empty", 1, {}, false, 0},
        {"44-byte record: R = 44 is not above 44", 1, Cat({Be32(1), minimal}), false, 0},
        {"45-byte record", 1, Cat({Be32(1), oneByteParameters}), true, 1},
        {"44-byte record and a trailing byte", 1, Cat({Be32(1), minimal, Hex("00")}), true, 1},
        {"count above what fits", 1, Cat({Be32(2), oneByteParameters, Hex("00")}), false, 0},
        {"44 bytes left for the second record", 1, Cat({Be32(2), oneByteParameters, minimal}),
         false, 0},
        {"45 bytes left for the second record", 1,
         Cat({Be32(2), oneByteParameters, minimal, Hex("00")}), true, 2},
        {"names block longer than the rest", 1, Cat({Be32(1), RawRecord(6, 0, Text("abcde"))}),
         false, 0},
        {"names block fits", 1, Cat({Be32(1), Be32(1), Uid, Be32(5), Text("abcde"), Be32(0)}), true,
         1},
        {"parameters block one byte too long", 1, Cat({Be32(1), RawRecord(0, 6, Text("abcde"))}),
         false, 0},
        {"parameters block fits", 1, Cat({Be32(1), RawRecord(0, 5, Text("abcde"))}), true, 1},
        {"names block fails", 1, Cat({Be32(1), Record(1, Text("#EN##"), empty)}), false, 0},
        {"parameters block fails", 1, Cat({Be32(1), Record(1, empty, Text("#PIN#x#"))}), false, 0},
        {"descriptions block fails", 2,
         Cat({Be32(1), Be32(1), Uid, Be32(0), Be32(4), Text("#EN#"), Be32(1), Text("x")}), false,
         0},
        {"version 1 list read as version 2", 2, Cat({Be32(1), Record(1, empty, Text("abcdef"))}),
         false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The size is checked only on success; it must then equal the count that was read.
        std::vector<CServerAction> out(2);
        EXPECT_EQ(GetInstance(c.version, c.payload, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out.size(), c.services);
        }
    }
}

// Lengths close to 2^32 must be refused, not wrapped into small numbers.
TEST(ServerAction, RefusesLengthsThatWouldWrap)
{
    // rest holds a valid names map followed by filler, so a length that wrapped to a small number
    // could let decoding reach it and succeed.
    const Bytes rest = Text("#EN#a#-------------");
    struct Case {
        const char *name;
        unsigned int version;
        Bytes payload;
    } cases[] = {
        {"names length 0xFFFFFFFF", 1, Cat({Be32(1), RawRecord(0xFFFFFFFF, 0, rest)})},
        {"names length 0xFFFFFFFC", 1, Cat({Be32(1), RawRecord(0xFFFFFFFC, 0, rest)})},
        {"parameters length 0xFFFFFFFF", 1, Cat({Be32(1), RawRecord(0, 0xFFFFFFFF, rest)})},
        {"descriptions length 0xFFFFFFFC", 2,
         Cat({Be32(1), Be32(1), Uid, Be32(0), Be32(0xFFFFFFFC), Be32(0), rest})},
        {"descriptions length 0xFFFFFFFF", 2,
         Cat({Be32(1), Be32(1), Uid, Be32(0), Be32(0xFFFFFFFF), Be32(0), rest})},
        // 44 x count is 2^32 + 40 here: the one record must not pass for the whole list.
        {"count whose minimum size wraps", 1,
         Cat({Be32(0x05D1745E), Record(1, Bytes(), Text("x"))})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CServerAction> out;
        EXPECT_FALSE(GetInstance(c.version, c.payload, out));
    }
}

// GetName returns the text for the requested language. It falls back to EN when that language is
// missing, and returns an empty string when neither exists.
TEST(ServerAction, GetNameFallsBackToEnglish)
{
    CServerAction service;
    service.m_names = {{"EN", "Renew PIN"}};
    EXPECT_EQ(service.GetName("KD"), "Renew PIN");
    EXPECT_EQ(service.GetName("EN"), "Renew PIN");
    service.m_names = {{"KD", "Xyz"}};
    EXPECT_EQ(service.GetName("EN"), "");
    EXPECT_EQ(service.GetName("KD"), "Xyz");
}

// Decode returns a pointer that is null on failure; wrapping it hands ownership to the caller so
// each case frees the message.
std::unique_ptr<CServerErrorMessage> DecodeError(const Bytes &payload)
{
    return std::unique_ptr<CServerErrorMessage>(
        CServerErrorMessage::Decode(Data(payload), Size(payload)));
}

TEST(ServerErrorMessage, DecodesPlainAndMappedTexts)
{
    const Bytes cardBlocked = Text("#EN#Card blocked##KD#Kartë e bllokuar#");
    // A text length shorter than the payload is allowed, and the extra bytes are ignored. A text
    // starting with '#' is decoded as a map, which may stop early. Other text, '#' characters
    // included, becomes the EN entry whole. A zero-length text gives no entries.
    struct Case {
        const char *name;
        Bytes payload;
        uint32_t code;
        TextMap texts;
    } cases[] = {
        {"plain text", Cat({Be32(5), Be32(3), Text("abc")}), 5, {{"EN", "abc"}}},
        {"plain text with '#' inside", Cat({Be32(5), Be32(4), Text("a#b#")}), 5, {{"EN", "a#b#"}}},
        {"text shorter than the payload", Cat({Be32(5), Be32(2), Text("abc")}), 5, {{"EN", "ab"}}},
        {"empty text and one more byte", Cat({Be32(6), Be32(0), Hex("00")}), 6, {}},
        {"text map",
         Cat({Be32(17), Be32(Size(cardBlocked)), cardBlocked}),
         17,
         {{"EN", "Card blocked"}, {"KD", "Kartë e bllokuar"}}},
        {"text map that stops early", Cat({Be32(1), Be32(9), Text("#EN#a#xyz")}), 1, {{"EN", "a"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto message = DecodeError(c.payload);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->m_errorCode, c.code);
        EXPECT_EQ(message->m_descriptions, c.texts);
    }

    auto empty = DecodeError(Cat({Be32(6), Be32(0), Hex("00")}));
    // With no entries every language yields an empty string, while plain text stored under EN is
    // returned for KD through the fallback.
    EXPECT_EQ(empty->GetErrorDescription("EN"), "");
    EXPECT_EQ(empty->GetErrorDescription("KD"), "");
    auto plain = DecodeError(Cat({Be32(5), Be32(3), Text("abc")}));
    EXPECT_EQ(plain->GetErrorDescription("KD"), "abc");
}

TEST(ServerErrorMessage, RefusesDefectivePayloads)
{
    // Failing inputs are: a code and a zero length with nothing after them (compare the passing
    // zero-length case with one more byte), a text length beyond the payload including 0xFFFFFFFF,
    // and a map that fails within the given length.
    struct Case {
        const char *name;
        Bytes payload;
    } cases[] = {
        {"8 bytes", Cat({Be32(5), Be32(0)})},
        {"text longer than the payload", Cat({Be32(5), Be32(4), Text("abc")})},
        {"text length 0xFFFFFFFF", Cat({Be32(5), Be32(0xFFFFFFFF), Text("abc")})},
        {"text map with an empty value", Cat({Be32(5), Be32(5), Text("#EN##")})},
        {"text map cut by the length", Cat({Be32(5), Be32(5), Text("#EN#a#")})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeError(c.payload), nullptr);
    }
    // A null buffer fails even with a length of 20.
    EXPECT_EQ(CServerErrorMessage::Decode(nullptr, 20), nullptr);
}

} // namespace
