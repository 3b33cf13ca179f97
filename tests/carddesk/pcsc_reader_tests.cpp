// The reader handle through which a run relays APDUs to the card, against the
// testbed's pcscd and virtual cards: the lazy connection and its protocol, a
// reconnection that leaves the card as it is, failures and disconnections
// that leave nothing open.

#include "card_fixture.h"
#include "gui_harness.h"

#include "pcsc_reader.h"

#include <winscard.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The first reader of the testbed's pair: empty unless a test puts a card into it.
const Reader kSpareReader = {kTestReader00, 40000};

using Apdu = std::vector<unsigned char>;

// SELECT of the AIA by name, and GET DATA DF66 of the applet selected.
const Apdu kSelectAia = {0x00, 0xA4, 0x04, 0x00, 0x10, 0xF3, 0x71, 0x5C, 0x0A, 0x2E, 0x03,
                         0x08, 0x00, 0x0E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
const Apdu kGetDf66 = {0x00, 0xCA, 0xDF, 0x66, 0x00};
const char kSelectAiaHex[] = "00 A4 04 00 10 F3 71 5C 0A 2E 03 08 00 0E 00 00 01 00 00 00 01";
const char kAiaDf66[] = "DF 66 03 01 02 0F 90 00";
const char kNoDf66[] = "6A 88"; // nothing selected

std::string Hex(const unsigned char *data, DWORD length)
{
    std::string hex;
    for (DWORD i = 0; i < length; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", data[i]);
        hex += byte;
    }
    return hex;
}

// One APDU through the reader; the answer in hex, empty on failure.
std::string Send(CPcscReader &reader, const Apdu &command)
{
    unsigned char response[258];
    DWORD length = sizeof response;
    const LONG result =
        reader.transmit(command.data(), static_cast<DWORD>(command.size()), response, &length);
    EXPECT_EQ(result, SCARD_S_SUCCESS) << pcsc_stringify_error(result);
    return result == SCARD_S_SUCCESS ? Hex(response, length) : std::string();
}

// The power events of the card (power_on, power_off, reset) since the last
// call.
std::vector<std::string> PowerEvents(VirtualCard &card)
{
    const std::string log = card.Control("log");
    card.Control("clearlog");
    std::vector<std::string> events;
    const std::string key = "\"event\": \"";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at)) {
        at += key.size();
        const std::string event = log.substr(at, log.find('"', at) - at);
        if (event == "power_on" || event == "power_off" || event == "reset")
            events.push_back(event);
    }
    return events;
}

// Whether another application may now take the card for itself: not while
// anyone still holds a connection to it.
LONG ConnectExclusively(const char *reader)
{
    SCARDCONTEXT context;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS)
        return rv;
    SCARDHANDLE card;
    DWORD protocol;
    rv = SCardConnect(context, reader, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                      &card, &protocol);
    if (rv == SCARD_S_SUCCESS)
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return rv;
}

} // namespace

TEST(PcscReader, TransmitConnectsFirstWithTheCardsProtocol)
{
    struct Case {
        const char *profile;
        DWORD protocol;
        const char *selectAnswer;
    };
    const Case cases[] = {
        {"contact", SCARD_PROTOCOL_T1, "90 00"},
        {"contact-t0", SCARD_PROTOCOL_T0, "61 10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile);
        VirtualCard card(kTestReader01, Profile(c.profile));
        ASSERT_TRUE(card.Ready());
        card.Apdus();

        CPcscReader reader(kTestReader01.name, SCARD_SCOPE_SYSTEM);
        EXPECT_EQ(reader.m_hCard, 0);
        EXPECT_EQ(Send(reader, kSelectAia), c.selectAnswer);
        EXPECT_NE(reader.m_hCard, 0);
        EXPECT_NE(reader.m_hContext, 0);
        EXPECT_EQ(reader.m_dwActiveProtocol, c.protocol);
        EXPECT_EQ(Send(reader, kGetDf66), kAiaDf66);
        EXPECT_EQ(card.Apdus(), (std::vector<std::string> {kSelectAiaHex, "00 CA DF 66 00"}));
    }
}

TEST(PcscReader, FailedConnectLeavesNothingOpen)
{
    struct Case {
        const char *reader;
        LONG error;
    };
    const Case cases[] = {
        {kSpareReader.name, SCARD_E_NO_SMARTCARD},
        {"Kaldor No Such Reader 00 00", SCARD_E_UNKNOWN_READER},
    };
    ASSERT_TRUE(WaitForCard(kSpareReader.name, false)) << "a card is left in " << kSpareReader.name;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reader);
        CPcscReader reader(c.reader, SCARD_SCOPE_SYSTEM);
        const size_t open = OpenDescriptors();
        // Again and again on the same object, as a run that retries would.
        for (int attempt = 0; attempt < 20; ++attempt) {
            unsigned char response[258];
            DWORD length = sizeof response;
            const LONG rv = reader.transmit(
                kSelectAia.data(), static_cast<DWORD>(kSelectAia.size()), response, &length);
            EXPECT_EQ(rv, c.error) << pcsc_stringify_error(rv);
            EXPECT_EQ(reader.m_hCard, 0);
            EXPECT_EQ(reader.m_hContext, 0);
            EXPECT_EQ(reader.connect(), c.error);
            EXPECT_EQ(reader.m_hCard, 0);
            EXPECT_EQ(reader.m_hContext, 0);
        }
        EXPECT_EQ(OpenDescriptors(), open);
    }

    // The same object connects once a card is there.
    CPcscReader reader(kSpareReader.name, SCARD_SCOPE_SYSTEM);
    unsigned char response[258];
    DWORD length = sizeof response;
    ASSERT_EQ(reader.transmit(kSelectAia.data(), static_cast<DWORD>(kSelectAia.size()), response,
                              &length),
              SCARD_E_NO_SMARTCARD);
    VirtualCard card(kSpareReader, Profile("contact"));
    ASSERT_TRUE(card.Ready());
    EXPECT_EQ(Send(reader, kSelectAia), "90 00");
    EXPECT_EQ(card.Apdus(), std::vector<std::string> {kSelectAiaHex});
}

TEST(PcscReader, ConnectReleasesALeftoverContext)
{
    VirtualCard card(kTestReader01, Profile("contact"));
    ASSERT_TRUE(card.Ready());
    const size_t open = OpenDescriptors();
    CPcscReader reader(kTestReader01.name, SCARD_SCOPE_SYSTEM);
    // A context without a card handle, as a connection that went wrong could
    // leave one behind.
    SCARDCONTEXT leftover = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &leftover),
              SCARD_S_SUCCESS);
    reader.m_hContext = leftover;

    EXPECT_EQ(Send(reader, kSelectAia), "90 00");
    EXPECT_NE(reader.m_hCard, 0);
    EXPECT_NE(SCardIsValidContext(leftover), SCARD_S_SUCCESS);
    reader.disconnect();
    EXPECT_EQ(OpenDescriptors(), open);
}

TEST(PcscReader, ConnectOnAConnectedReaderLeavesTheCardAsItIs)
{
    VirtualCard card(kTestReader01, Profile("contact"));
    ASSERT_TRUE(card.Ready());
    CPcscReader reader(kTestReader01.name, SCARD_SCOPE_SYSTEM);
    EXPECT_EQ(Send(reader, kSelectAia), "90 00");
    const SCARDHANDLE handle = reader.m_hCard;
    const SCARDCONTEXT context = reader.m_hContext;
    const size_t open = OpenDescriptors();
    PowerEvents(card);

    for (int again = 0; again < 3; ++again)
        EXPECT_EQ(reader.connect(), SCARD_S_SUCCESS);
    EXPECT_EQ(reader.m_hCard, handle);
    EXPECT_EQ(reader.m_hContext, context);
    EXPECT_EQ(reader.m_dwActiveProtocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    EXPECT_EQ(OpenDescriptors(), open);
    EXPECT_EQ(PowerEvents(card), std::vector<std::string> {});
    // The applet selected before is still selected.
    EXPECT_EQ(Send(reader, kGetDf66), kAiaDf66);

    // What a reset would have done instead: the card log shows it, and the
    // selection is gone.
    DWORD protocol = 0;
    ASSERT_EQ(SCardReconnect(reader.m_hCard, SCARD_SHARE_SHARED,
                             SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(PowerEvents(card), std::vector<std::string> {"reset"});
    EXPECT_EQ(Send(reader, kGetDf66), kNoDf66);
}

TEST(PcscReader, DisconnectReleasesTheCardAndMayBeRepeated)
{
    VirtualCard card(kTestReader01, Profile("contact"));
    ASSERT_TRUE(card.Ready());
    const size_t open = OpenDescriptors();

    {
        // Never connected: disconnecting and destroying it touch nothing.
        CPcscReader idle(kTestReader01.name, SCARD_SCOPE_SYSTEM);
        idle.disconnect();
        idle.disconnect();
        EXPECT_EQ(idle.m_hCard, 0);
        EXPECT_EQ(idle.m_hContext, 0);
    }
    EXPECT_EQ(OpenDescriptors(), open);
    EXPECT_EQ(ConnectExclusively(kTestReader01.name), SCARD_S_SUCCESS);

    {
        CPcscReader reader(kTestReader01.name, SCARD_SCOPE_SYSTEM);
        EXPECT_EQ(Send(reader, kSelectAia), "90 00");
        EXPECT_EQ(ConnectExclusively(kTestReader01.name), SCARD_E_SHARING_VIOLATION);
        PowerEvents(card);

        reader.disconnect();
        EXPECT_EQ(reader.m_hCard, 0);
        EXPECT_EQ(reader.m_hContext, 0);
        EXPECT_EQ(reader.m_dwActiveProtocol, 0u);
        EXPECT_EQ(OpenDescriptors(), open);
        EXPECT_EQ(ConnectExclusively(kTestReader01.name), SCARD_S_SUCCESS);
        reader.disconnect();
        EXPECT_EQ(reader.m_hCard, 0);
        EXPECT_EQ(reader.m_hContext, 0);

        // Connected again afresh; the card was left as it was.
        EXPECT_EQ(Send(reader, kGetDf66), kAiaDf66);
        EXPECT_EQ(reader.m_dwActiveProtocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
        EXPECT_EQ(ConnectExclusively(kTestReader01.name), SCARD_E_SHARING_VIOLATION);
    }
    // The destructor let the connection go.
    EXPECT_EQ(OpenDescriptors(), open);
    EXPECT_EQ(ConnectExclusively(kTestReader01.name), SCARD_S_SUCCESS);
    const std::vector<std::string> events = PowerEvents(card);
    EXPECT_EQ(std::count(events.begin(), events.end(), "reset"), 0);
}
