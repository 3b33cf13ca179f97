// CardDesk reading the card: reader names, the applet and chip information,
// the card's content through the PKCS#11 module, the choice of the card and
// of the preferred reader, and the certificate export. Virtual cards play in
// the readers of the PC/SC testbed; the module of this build tree is copied
// into the test prefix.

#include "card_fixture.h"
#include "gui_harness.h"

#include "app.h"
#include "carddesk_paths.h"
#include "cryptoki.h"
#include "eidkd_lang.h"
#include "main_frame.h"
#include "slot_reader.h"

#include <wx/combobox.h>
#include <wx/dir.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <winscard.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The export goes through GTK's file dialog.
const bool g_desktopData = (g_noDesktopAssociations = false, true);

// Every umask() call in the process comes here: the mask belongs to all its
// threads, so the export must not change it even for a moment.
std::atomic<int> g_umaskCalls {0};
// This umask is defined in the test program, so calls that resolve to it are counted while the
// mask is still set for the process.
extern "C" mode_t umask(mode_t mask) noexcept
{
    ++g_umaskCalls;
    // The raw system call sets the mask directly; calling umask here would come back into this
    // function.
    return static_cast<mode_t>(syscall(SYS_umask, mask));
}

namespace {

// Command APDUs in the form the virtual card logs them: upper-case hex bytes separated by single
// blanks. Tests compare the card's log with these strings exactly.
const char kSelectAia[] = "00 A4 04 00 10 F3 71 5C 0A 2E 03 08 00 0E 00 00 01 00 00 00 01 00";
const char kSelectMain[] = "00 A4 04 00 10 F3 71 5C 0A 2E 01 08 00 07 00 00 FE 00 00 01 00 00";
const char kSelectIsd[] = "00 A4 04 00 07 A0 00 00 01 51 00 00 00";
// The same query follows both the AIA select and the ISD select, as the expected sequences below
// show.
const char kGetDf66[] = "00 CA DF 66 00";

// --- Names of slots and readers -----------------------------------------------------

TEST(ReaderNames, CryptokiStrings)
{
    // The 32-byte field is blank-padded like a PKCS#11 label. With trimming, "IDK" plus 29 blanks
    // gives "IDK"; without it, all 32 characters stay.
    const unsigned char label[32] = {'I', 'D', 'K', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_EQ(Frame()->GetCryptokiString(label, 32, true), "IDK");
    EXPECT_EQ(Frame()->GetCryptokiString(label, 32, false).length(), 32u);
    const unsigned char blanks[64] = {
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    // A field of blanks only trims down to an empty string.
    EXPECT_EQ(Frame()->GetCryptokiString(blanks, 64, true), "");
    // UTF-8, and a blank inside the text stays.
    const char *name = "M\xC3\xB6 A  ";
    // Of "M", a two-byte character, " A" and two blanks, only the two trailing blanks go.
    EXPECT_EQ(Frame()->GetCryptokiString(reinterpret_cast<const unsigned char *>(name),
                                         static_cast<int>(std::strlen(name)), true),
              wxString::FromUTF8("M\xC3\xB6 A"));
}

TEST(ReaderNames, SlotDescriptionsFindTheirReader)
{
    const std::string longName = kLongReader01.name;
    ASSERT_GT(longName.size(), 64u);
    // The description is the long name cut at 64 bytes, the size of a PKCS#11 slot description.
    const std::string description = longName.substr(0, 64);

    std::string narrow = "untouched";
    // The std::string overload returns the reader's full name through its second argument, longer
    // than the description it was given.
    EXPECT_TRUE(MyCardDeskFrame::GetMatchingSmartCardReader(description.c_str(), narrow));
    // Both readers of that long name begin with the same 64 bytes: the one
    // listed first wins.
    EXPECT_EQ(narrow.substr(0, 64), description);
    EXPECT_GT(narrow.size(), 64u);

    wxString wide = "untouched";
    EXPECT_TRUE(
        MyCardDeskFrame::GetMatchingSmartCardReader(wxString("Kaldor Test Reader 00 01"), wide));
    EXPECT_EQ(wide, "Kaldor Test Reader 00 01");

    // An empty description matches the first reader listed.
    narrow.clear();
    EXPECT_TRUE(MyCardDeskFrame::GetMatchingSmartCardReader("", narrow));
    EXPECT_FALSE(narrow.empty());

    wide = "untouched";
    // On no match the call returns false and the output keeps its earlier value.
    EXPECT_FALSE(MyCardDeskFrame::GetMatchingSmartCardReader(wxString("No Such Reader"), wide));
    EXPECT_EQ(wide, "untouched");
}

TEST(ReaderNames, CharactersCutAtTheEndAreDropped)
{
    // A field cut inside a multi-byte character keeps the text before it.
    const struct {
        std::string field;
        const char *text; // UTF-8
    } cases[] = {
        {"Reader \xC3", "Reader "},
        {"Reader \xE2\x82", "Reader "},
        {"Reader \xF0\x9F\x98", "Reader "},
        {"Reader \xE2\x82\xAC", "Reader \xE2\x82\xAC"},
        {"Reader \xC3\xB6" + std::string(10, ' '), "Reader \xC3\xB6"},
        {"\xC3", ""},
        // A token label of 32 bytes cut the same way.
        {"Ilsa Dravek (Signature PIN) H\xC3\xB6\xC3", "Ilsa Dravek (Signature PIN) H\xC3\xB6"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(
            Frame()->GetCryptokiString(reinterpret_cast<const unsigned char *>(c.field.data()),
                                       static_cast<int>(c.field.size()), true),
            wxString::FromUTF8(c.text))
            << c.field;

    // Decoded to nothing, such a description would begin every reader's name
    // and the slot would be named after whichever reader comes first.
    CK_SLOT_INFO info {};
    // 62 letters plus one cut byte fill 63 of the 64 bytes; the rest of the field is blanks, as a
    // module pads it.
    const std::string cut = std::string(62, 'Q') + "\xC3";
    std::memset(info.slotDescription, ' ', sizeof info.slotDescription);
    std::memcpy(info.slotDescription, cut.data(), cut.size());
    // The flag marks the slot as holding a token.
    info.flags = CKF_TOKEN_PRESENT;
    // The expected name is the decoded description itself, with the cut byte dropped.
    EXPECT_EQ(Frame()->SlotReaderName(info), wxString(62, 'Q'));
}

TEST(ReaderNames, TheRuleThatNamesTheReaderOfASlot)
{
    const std::string cut = std::string(kLongReader01.name).substr(0, 64);
    const std::string long00 = kLongReader00.name, long01 = kLongReader01.name;
    using K = SlotReader;
    // Each row gives a description, whether the slot holds a token, the PC/SC readers with whether
    // each holds a card, and the expected kind and name. An exact name wins over a longer one
    // listed earlier, card or not. A single reader whose name begins with the description is taken
    // whatever its state. Among several such readers, those in the slot's token state are counted:
    // two holding a card are ambiguous, but two without one give the first listed.
    const struct {
        const char *what;
        std::string description;
        bool tokenPresent;
        std::vector<PcscReaderState> readers;
        SlotReader::Kind kind;
        std::string name;
    } cases[] = {
        {"exact name before an earlier longer one",
         "Reader A",
         true,
         {{"Reader A Plus", true}, {"Reader A", true}},
         K::kOne,
         "Reader A"},
        {"exact name without a card",
         "Reader A",
         true,
         {{"Reader A Plus", true}, {"Reader A", false}},
         K::kOne,
         "Reader A"},
        {"one reader begins with it",
         cut,
         true,
         {{"Reader A", true}, {long01, false}},
         K::kOne,
         long01},
        {"no reader", "Reader B", true, {{"Reader A", true}}, K::kNone, ""},
        {"no reader at all", "Reader B", true, {}, K::kNone, ""},
        {"only one of two holds a card",
         cut,
         true,
         {{long00, false}, {long01, true}},
         K::kOne,
         long01},
        {"both hold a card", cut, true, {{long00, true}, {long01, true}}, K::kAmbiguous, ""},
        {"slot without a card, one reader without",
         cut,
         false,
         {{long00, true}, {long01, false}},
         K::kOne,
         long01},
        {"slot without a card, none without",
         cut,
         false,
         {{long00, true}, {long01, true}},
         K::kNone,
         ""},
        {"slot without a card, both without",
         cut,
         false,
         {{long00, false}, {long01, false}},
         K::kOne,
         long00},
        {"slot with a card, none holds one",
         cut,
         true,
         {{long00, false}, {long01, false}},
         K::kNone,
         ""},
        {"empty description, one reader", "", true, {{"Reader A", false}}, K::kOne, "Reader A"},
    };
    for (const auto &c : cases) {
        // `what` labels each failure with its row.
        const SlotReader reader = ChooseSlotReader(c.description, c.tokenPresent, c.readers);
        EXPECT_EQ(reader.kind, c.kind) << c.what;
        EXPECT_EQ(reader.name, c.name) << c.what;
    }
}

// --- Applet and chip information --------------------------------------------------------

TEST(ChipOsResponses, MatchOnlyTheRowAndItsStatus)
{
    // The 10 bytes a chip response must match exactly.
    const unsigned char row[10] = {0x08, 0x40, 0x22, 0xFF, 0x08, 0x01, 0, 0, 0, 0};
    // Only the exact row followed by 90 00 matches. Another status, one changed byte, one extra
    // byte, a status alone or nothing at all are all rejected.
    const struct {
        std::vector<unsigned char> response;
        bool match;
    } cases[] = {
        {{0x08, 0x40, 0x22, 0xFF, 0x08, 0x01, 0, 0, 0, 0, 0x90, 0x00}, true},
        {{0x08, 0x40, 0x22, 0xFF, 0x08, 0x01, 0, 0, 0, 0, 0x6A, 0x88}, false},
        {{0x08, 0x40, 0x22, 0xFF, 0x08, 0x01, 0, 0, 0, 1, 0x90, 0x00}, false},
        {{0x08, 0x40, 0x22, 0xFF, 0x08, 0x01, 0, 0, 0, 0, 0x90, 0x00, 0x00}, false},
        {{0x90, 0x00}, false},
        {{}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MyCardDeskFrame::IsChipOsResponse(c.response.data(), c.response.size(), row,
                                                    sizeof row),
                  c.match)
            << c.response.size();
    // A null response with a length of 12 must also give false.
    EXPECT_FALSE(MyCardDeskFrame::IsChipOsResponse(nullptr, 12, row, sizeof row));
}

class ChipInformation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/carddesk-profiles-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        // The directory holds this fixture's derived profiles.
        m_dir = dir;
    }
    void TearDown() override
    {
        // The flag set by the second test is reset, so later tests see applet information as
        // available again.
        FrameState::AiaNotAvailable(Frame()) = false;
        Frame()->ClearInformation(false);
        wxFileName::Rmdir(m_dir, wxPATH_RMDIR_RECURSIVE);
    }
    std::string m_dir;
};

std::vector<wxString> ParametersPage()
{
    // Page 2 of the certificate notebook; its four fields are installed, version, status and chip
    // OS, as the Case comment lists them.
    return Fields(2);
}

TEST_F(ChipInformation, ParametersPageForEachAppletAndChip)
{
    // A long reader name, so the log records must quote the full name and not a 64-byte
    // description.
    const std::string reader = kLongReader01.name;
    const std::string quoted = "\"" + reader + "\"";
    struct Case {
        std::string profile;
        std::vector<wxString> page; // installed, version, status, chip OS
        std::vector<std::string> aiaApdus, chipApdus;
        std::vector<std::string> records;
    };
    // When the AIA is found, the version is queried and the main applet selected again; when it is
    // missing, the query is left out but the reselect still comes.
    const std::vector<std::string> aiaFound = {kSelectAia, kGetDf66, kSelectMain};
    const std::vector<std::string> aiaMissing = {kSelectAia, kSelectMain};
    const std::vector<std::string> isd = {kSelectIsd, kGetDf66, kSelectMain};
    // Each case gives a profile, the four fields, the APDUs of GetAIAStatus and of
    // GetChipOsVersion, and records that must be among the log's. In the derived rows, one changed
    // answer byte yields a status shown as hex, 0x03. An answer of the wrong length, tag or length
    // byte yields 0.00 and 0x00 with the chip OS unaffected. A failed ISD select yields "Unknown"
    // and still ends with the main applet selected.
    const Case cases[] = {
        {Profile("contact"),
         {"Yes", "1.02", "Personalised", "Orvel 8.1"},
         aiaFound,
         isd,
         {"Get AIA version response : DF 66 03 01 02 0F 90 00 ",
          "Get ISD DF66 response : 08 40 22 FF 08 01 00 00 00 00 90 00 "}},
        // 61 10 counts as found on T=1 ...
        {Profile("aia-61"), {"Yes", "1.02", "Not personalised", "Orvel 8.2"}, aiaFound, isd, {}},
        // ... but not on T=0.
        {Profile("contact-t0"),
         {"No", "", "", "Orvel 8.2"},
         aiaMissing,
         isd,
         {"AIA not found on reader " + quoted}},
        {Profile("no-aia"),
         {"No", "", "", "Unknown"},
         aiaMissing,
         isd,
         {"AIA not found on reader " + quoted,
          "Get ISD DF66 response : 08 40 22 FF 08 01 00 00 00 00 6A 88 ",
          "Unknown Chip/OS version response on reader " + quoted}},
        // The ATR signatures answer without a single APDU.
        {Profile("orvel-x"), {"Yes", "2.00", "Personalised", "Orvel X"}, aiaFound, {}, {}},
        {Profile("contactless"),
         {"No", "", "", "Not available in contactless mode"},
         aiaMissing,
         {},
         {}},
        {DeriveProfile(m_dir, Profile("contact"),
                       R"({"applets.aia.df66": "DF 66 03 01 02 03 90 00"})"),
         {"Yes", "1.02", "0x03", "Orvel 8.1"},
         aiaFound,
         isd,
         {}},
        // Version answers of the wrong length, tag or length byte.
        {DeriveProfile(m_dir, Profile("contact"),
                       R"({"applets.aia.df66": "DF 66 03 01 02 0F 00 90 00"})"),
         {"Yes", "0.00", "0x00", "Orvel 8.1"},
         aiaFound,
         isd,
         {"Invalid response to get AIA version APDU on reader " + quoted}},
        {DeriveProfile(m_dir, Profile("contact"),
                       R"({"applets.aia.df66": "DF 67 03 01 02 0F 90 00"})"),
         {"Yes", "0.00", "0x00", "Orvel 8.1"},
         aiaFound,
         isd,
         {}},
        {DeriveProfile(m_dir, Profile("contact"),
                       R"({"applets.aia.df66": "DF 66 04 01 02 0F 90 00"})"),
         {"Yes", "0.00", "0x00", "Orvel 8.1"},
         aiaFound,
         isd,
         {}},
        // An ISD that cannot be selected.
        {DeriveProfile(m_dir, Profile("contact"), R"({"applets.isd.select": "6A 82"})"),
         {"Yes", "1.02", "Personalised", "Unknown"},
         aiaFound,
         {kSelectIsd, kSelectMain},
         {"Failed to select ISD on reader " + quoted + ", response 6A 82 "}},
    };

    // One card process serves all cases; Replay makes each case a fresh insertion of its own
    // profile.
    VirtualCard card(kLongReader01, Profile("contact"));
    ASSERT_TRUE(card.Ready());
    for (const Case &c : cases) {
        // An empty path here means DeriveProfile failed while the table was built.
        ASSERT_FALSE(c.profile.empty());
        ASSERT_TRUE(card.Replay(c.profile)) << c.profile;
        // Drains the APDUs of the insertion, so the next Apdus() call sees only those of
        // GetAIAStatus.
        card.Apdus();
        // Started per case, so records of earlier cases do not count.
        LogWatch log;

        // The start values differ from every expected result, so a call that leaves an output
        // unset is caught; a version of 99, for example, would not format as expected.
        bool installed = true;
        unsigned short version = 99;
        unsigned char status = 99;
        wxString chipOs;
        Frame()->GetAIAStatus(reader, installed, version, status);
        // Apdus() both reads and clears the log, so each check sees only the APDUs of the call
        // just before it.
        EXPECT_EQ(card.Apdus(), c.aiaApdus) << c.profile;
        Frame()->GetChipOsVersion(reader, chipOs);
        EXPECT_EQ(card.Apdus(), c.chipApdus) << c.profile;
        Frame()->UpdateAiaTab(installed, version, status, chipOs);
        EXPECT_EQ(ParametersPage(), c.page) << c.profile;
        const auto records = log.Records();
        // Contains, not equality: the listed records must be there, but others may be logged too.
        for (const std::string &record : c.records)
            EXPECT_TRUE(Contains(records, record)) << c.profile << ": " << record;
    }
}

TEST_F(ChipInformation, ReaderWithoutCardAndCardOfTheOtherKind)
{
    // No card is started in this reader here, so every connection attempt fails.
    const wxString reader = "Kaldor Test Reader 00 01";
    LogWatch log;
    // Start values other than the expected ones show that both calls reset their outputs when the
    // connection fails.
    bool installed = true;
    unsigned short version = 1;
    unsigned char status = 1;
    wxString chipOs;
    Frame()->GetAIAStatus(reader, installed, version, status);
    Frame()->GetChipOsVersion(reader, chipOs);
    EXPECT_FALSE(installed);
    EXPECT_EQ(version, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(chipOs, "Unknown");
    const auto records = log.Records();
    // Exactly one record per call: one failed connection each.
    ASSERT_EQ(records.size(), 2u);
    for (const std::string &record : records)
        EXPECT_EQ(record.rfind("Failed to connect to reader \"Kaldor Test Reader 00 01\", error "
                               "0x",
                               0),
                  0u)
            << record;

    // With the flag set, the page shows its fixed texts and ignores the values passed in.
    FrameState::AiaNotAvailable(Frame()) = true;
    Frame()->UpdateAiaTab(true, 0x0102, 15, "Orvel 8.1");
    EXPECT_EQ(ParametersPage(), (std::vector<wxString> {"Not available for this card", "", "",
                                                        "Not available for this card"}));
}

// --- Reading the card through the module --------------------------------------------------

class CardReading : public CardWindowTest
{
protected:
    void ClickCardInformation()
    {
        // The button on the Welcome page starts the reading. Pending events are handled, so the
        // card has been read when the call returns.
        Click(FindButton(MainNotebook()->GetPage(0), "Card Information"));
        ProcessPending();
    }

    static CK_SLOT_ID CardSlot() { return FrameState::CardSlot(Frame()); }
};

// The six fields both certificate pages show for the token-ilsa profile: two names, the number,
// the issuer and the validity dates as the window formats them, double blanks included.
const std::vector<wxString> kIlsaFields = {
    "Ilsa",
    "Dravek",
    "87041200317",
    "Kaldor eID Card CA",
    "Wednesday,  January  01,  2025 00:00:00",
    "Sunday,  December  31,  2045 23:59:59",
};

TEST_F(CardReading, OneCardIsReadWithoutAsking)
{
    VirtualCard card(kLongReader01, Profile("token-ilsa"));
    ASSERT_TRUE(card.Ready());
    // Drains the APDUs of the insertion, so the later check sees only those of the reading.
    card.Apdus();
    LogWatch log;
    ClickCardInformation();

    ASSERT_NE(CardSlot(), kNoCardSlot);
    // The main notebook is switched to page 1, the card page, and the certificate notebook starts
    // on its first page.
    EXPECT_EQ(MainNotebook()->GetSelection(), 1);
    EXPECT_TRUE(MainNotebook()->GetPage(1)->IsEnabled());
    EXPECT_EQ(CertificateNotebook()->GetSelection(), 0);
    // A reader name longer than a slot description is shown in full.
    EXPECT_EQ(Frame()->GetStatusBar()->GetStatusText(0),
              wxString("Connected to \"") + kLongReader01.name + "\"");

    EXPECT_EQ(Fields(0), kIlsaFields);
    EXPECT_EQ(Fields(1), kIlsaFields);
    EXPECT_EQ(ParametersPage(),
              (std::vector<wxString> {"Yes", "1.02", "Personalised", "Orvel 8.1"}));
    EXPECT_EQ(Bytes(FrameState::AuthCert(Frame())),
              ReadBytes(SourceDir() + "/testbed/pki/cards/ilsa-dravek/auth.der"));
    EXPECT_EQ(Bytes(FrameState::SignCert(Frame())),
              ReadBytes(SourceDir() + "/testbed/pki/cards/ilsa-dravek/sign.der"));
    // The authentication token comes first here and the signature token in the next slot;
    // SignatureTokenFirst checks the reverse order.
    EXPECT_EQ(FrameState::AuthSlot(Frame()), CardSlot());
    EXPECT_EQ(FrameState::SignSlot(Frame()), CardSlot() + 1);
    for (int page : {0, 1}) {
        wxWindow *panel = CertificateNotebook()->GetPage(page);
        EXPECT_TRUE(panel->IsEnabled());
        for (const char *label : {"Export Certificate", "Change PUK"}) {
            EXPECT_TRUE(FindButton(panel, label)->IsEnabled()) << page << label;
            EXPECT_TRUE(FindButton(panel, label)->IsShown()) << page << label;
        }
    }

    const auto records = log.Records();
    const std::string quoted = std::string("\"") + kLongReader01.name + "\"";
    EXPECT_TRUE(Contains(records, "Reading the content of a smart card"));
    EXPECT_TRUE(Contains(records, "Reading content of the card on reader " + quoted));
    EXPECT_TRUE(Contains(records, "Token Label = Ilsa Dravek (Authentication)"));
    EXPECT_TRUE(Contains(records, "Token Label = Ilsa Dravek (Signature PIN)"));
    EXPECT_TRUE(Contains(records, "Parsing 1 certificates found on authentication slot."));
    // The card CA beside the signature certificate is passed over.
    EXPECT_TRUE(Contains(records, "Parsing 2 certificates found on signature slot."));
    EXPECT_EQ(Count(records, "\tSkipping CA certificate"), 1u);
    EXPECT_EQ(Count(records, "Parsing OK"), 2u);

    // Our own APDUs: each query in a transaction of its own that ends with
    // the main applet selected again.
    std::vector<std::string> ours;
    // Keeps the selects and the version query only. std::search then needs the six in a row among
    // them, so selects the module sends before or after do not matter.
    for (const std::string &apdu : card.Apdus())
        if (apdu.rfind("00 A4", 0) == 0 || apdu == kGetDf66)
            ours.push_back(apdu);
    const std::vector<std::string> expected = {kSelectAia, kGetDf66, kSelectMain,
                                               kSelectIsd, kGetDf66, kSelectMain};
    EXPECT_NE(std::search(ours.begin(), ours.end(), expected.begin(), expected.end()), ours.end());

    // The screenshots cover each page; the selection goes back to the first page afterwards.
    Screenshot("authentication-page");
    CertificateNotebook()->SetSelection(1);
    Screenshot("signature-page");
    CertificateNotebook()->SetSelection(2);
    Screenshot("parameters-page");
    CertificateNotebook()->SetSelection(0);

    // The card leaves: the next look notices it and goes back to Welcome.
    ASSERT_TRUE(card.Remove());
    // The frame's look at the slots is called directly here.
    Frame()->UpdateState(false);
    ProcessPending();
    EXPECT_EQ(CardSlot(), kNoCardSlot);
    EXPECT_EQ(MainNotebook()->GetSelection(), 0);
    EXPECT_FALSE(MainNotebook()->GetPage(1)->IsEnabled());
    EXPECT_EQ(Frame()->GetStatusBar()->GetStatusText(0), "Not connected");
    // The fields are cleared as well as the page changed.
    EXPECT_TRUE(Fields(0)[0].empty());
    EXPECT_EQ(FrameState::AuthCert(Frame()).GetDataLen(), 0u);
}

TEST_F(CardReading, BackFromServicesAfterTheCardChanged)
{
    VirtualCard card(kLongReader01, Profile("token-ilsa"));
    ASSERT_TRUE(card.Ready());
    ClickCardInformation();
    ASSERT_NE(CardSlot(), kNoCardSlot);
    // ChangeSelection, unlike SetSelection, sends no page-change event, so the Services page is
    // shown without its connection.
    MainNotebook()->ChangeSelection(2); // the Services page, without its connection

    // Another card in the same reader: it is read, the page stays.
    ASSERT_TRUE(card.Replay(Profile("token-common-name")));
    // SetSelection sends the page-change event, on which the window reads the card again.
    MainNotebook()->SetSelection(1);
    ProcessPending();
    EXPECT_NE(CardSlot(), kNoCardSlot);
    EXPECT_EQ(MainNotebook()->GetSelection(), 1);
    EXPECT_EQ(Fields(0)[0], "Toman");

    // No card at all: back to the Welcome page.
    MainNotebook()->ChangeSelection(2);
    ASSERT_TRUE(card.Remove());
    std::vector<ShownMessage> shown;
    // wxTEST_DIALOG runs the block and answers the modal dialogs it opens, in order; exactly one
    // message is expected.
    wxTEST_DIALOG(
        {
            MainNotebook()->SetSelection(1);
            ProcessPending();
        },
        ExpectMessage(shown));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "No smart card detected on your machine");
    EXPECT_EQ(CardSlot(), kNoCardSlot);
    EXPECT_EQ(MainNotebook()->GetSelection(), 0);
    EXPECT_TRUE(Fields(0)[0].empty());
}

TEST_F(CardReading, ValidityInTheLocalZone)
{
    // 30 June 2030 21:00:00 UTC (summer) and 15 January 2025 12:00:00 UTC.
    X509 *certificate = X509_new();
    ASSERT_NE(certificate, nullptr);
    // Times in the YYYYMMDDHHMMSSZ form, so both are UTC.
    ASN1_TIME_set_string(X509_getm_notBefore(certificate), "20250115120000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(certificate), "20300630210000Z");

    // The value is copied, because the getenv pointer may not survive the setenv calls below; it
    // is put back at the end.
    const char *saved = std::getenv("TZ");
    const std::string savedValue = saved != nullptr ? saved : "";
    // Berlin is UTC+1 in January, giving 13:00, and UTC+2 in June, giving 23:00. Helsinki in June
    // is UTC+3, so 21:00 on 30 June becomes 00:00 on Monday 1 July, and the date and weekday
    // change too. New York is UTC-5 and UTC-4, giving 07:00 and 17:00.
    const struct {
        const char *zone; // null: unset
        const char *from, *to;
    } cases[] = {
        {"UTC", "Wednesday,  January  15,  2025 12:00:00", "Sunday,  June  30,  2030 21:00:00"},
        {"Europe/Berlin", "Wednesday,  January  15,  2025 13:00:00",
         "Sunday,  June  30,  2030 23:00:00"},
        {"Europe/Helsinki", "Wednesday,  January  15,  2025 14:00:00",
         "Monday,  July  01,  2030 00:00:00"},
        {"America/New_York", "Wednesday,  January  15,  2025 07:00:00",
         "Sunday,  June  30,  2030 17:00:00"},
    };
    for (const auto &c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        wxString from, to;
        MyCardDeskFrame::GetCertValidity(certificate, from, to);
        EXPECT_EQ(from, c.from) << c.zone;
        EXPECT_EQ(to, c.to) << c.zone;
        // GetCertValidity must leave TZ as it found it.
        EXPECT_STREQ(std::getenv("TZ"), c.zone);
    }

    // Unset, the system's zone applies, as it does for the zone file named.
    setenv("TZ", ":/etc/localtime", 1);
    tzset();
    wxString systemFrom, systemTo;
    MyCardDeskFrame::GetCertValidity(certificate, systemFrom, systemTo);
    unsetenv("TZ");
    tzset();
    wxString from, to;
    MyCardDeskFrame::GetCertValidity(certificate, from, to);
    EXPECT_EQ(from, systemFrom);
    EXPECT_EQ(to, systemTo);
    // An unset TZ must still be unset afterwards.
    EXPECT_EQ(std::getenv("TZ"), nullptr);

    // A time that is not one: both fields empty, TZ as it was.
    X509 *broken = X509_new();
    ASSERT_NE(broken, nullptr);
    ASN1_TIME_set_string(X509_getm_notBefore(broken), "20250115120000Z");
    const char garbage[] = "2030AB30210000Z";
    // ASN1_STRING_set stores the bytes as given, so letters stand where digits belong, which
    // ASN1_TIME_set_string would not accept.
    ASN1_STRING_set(X509_getm_notAfter(broken), garbage, sizeof garbage - 1);
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    from = "before";
    to = "before";
    MyCardDeskFrame::GetCertValidity(broken, from, to);
    EXPECT_TRUE(from.empty());
    EXPECT_TRUE(to.empty());
    EXPECT_STREQ(std::getenv("TZ"), "Europe/Berlin");
    X509_free(broken);

    // The zone of the test run is restored before the expiry checks.
    if (saved != nullptr)
        setenv("TZ", savedValue.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    // checkExpiration gives 0 for a certificate still valid until 2030, 1 once its end lies in
    // 2020, and -1 for no certificate.
    EXPECT_EQ(checkExpiration(certificate), 0);
    ASN1_TIME_set_string(X509_getm_notAfter(certificate), "20200101000000Z");
    EXPECT_EQ(checkExpiration(certificate), 1);
    EXPECT_EQ(checkExpiration(nullptr), -1);
    X509_free(certificate);
}

// In Kaldoran the dates carry the Kaldoran names of the system's kd_KD locale,
// and numbers wherever the time locale lacks them: never English names among
// Kaldoran texts.
TEST_F(CardReading, ValidityDatesInKaldoran)
{
    // A kd_KD made from English's definition, as older versions of the
    // package made it, in a locale directory of the test's own.
    const std::string englishCopy = m_dir + "/english-copy";
    // localedef builds a locale from the en_US definition, named kd_KD.utf8, in the test's own
    // directory. Its output is discarded and only the exit status counts.
    const std::string make = "mkdir '" + englishCopy + "' && localedef -i en_US -f UTF-8 '"
                             + englishCopy + "/kd_KD.utf8' > /dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // UTF-8, so that a failure prints the texts.
    const std::vector<std::string> named = {
        "Sred\xC3\xAB,  Leden\xC3\xAB  01,  2025 00:00:00",
        "Nedjel\xC3\xAB,  Snje\xC5\xBEn\xC3\xAB  31,  2045 23:59:59"};
    const std::vector<std::string> numeric = {"01.01.2025 00:00:00", "31.12.2045 23:59:59"};
    // The system's locale gives named dates. Both the copy of English and the C time locale give
    // the numeric day.month.year form instead.
    const struct {
        const char *what;
        std::string locales;    // LOCPATH while the language is set up; empty: the system's
        const char *timeLocale; // LC_TIME set afterwards; null: the language's
        std::vector<std::string> dates;
    } cases[] = {
        {"the system's kd_KD", "", nullptr, named},
        {"a kd_KD made from English's definition", englishCopy, nullptr, numeric},
        {"no Kaldoran time locale: the C library's own", "", "C", numeric},
    };
    // The same reader InsertCard uses.
    VirtualCard card(kTestReader01, Profile("token-ilsa"));
    ASSERT_TRUE(card.Ready());
    for (const auto &c : cases) {
        // LOCPATH is set only for InitLanguages and unset right after, so only the language setup
        // finds the copied locale.
        if (!c.locales.empty())
            setenv("LOCPATH", c.locales.c_str(), 1);
        App().m_userConfig->Write(kLanguageKey, LANGUAGE_ID_KALDORAN);
        App().InitLanguages();
        unsetenv("LOCPATH");
        // The window is created again in the language just set up.
        App().CreateGUI(wxDefaultPosition);
        ProcessPending();
        if (c.timeLocale != nullptr)
            std::setlocale(LC_TIME, c.timeLocale);
        // The window is Kaldoran in every case.
        EXPECT_EQ(Frame()->GetTitle(), wxString::FromUTF8("eID-KD Mezvara")) << c.what;
        ASSERT_TRUE(Frame()->InitializePkcs11Module()) << c.what;
        // _() translates the label, so the button is found in the Kaldoran window.
        Click(FindButton(MainNotebook()->GetPage(0), _("Card Information")));
        ProcessPending();
        EXPECT_NE(CardSlot(), kNoCardSlot) << c.what;
        for (int page : {0, 1}) {
            const std::vector<wxString> fields = Fields(page);
            // Fields 4 and 5 are the validity dates.
            ASSERT_EQ(fields.size(), 6u);
            const std::vector<std::string> dates = {fields[4].utf8_string(),
                                                    fields[5].utf8_string()};
            EXPECT_EQ(dates, c.dates) << c.what << ", page " << page;
        }
        if (c.locales.empty() && c.timeLocale == nullptr)
            Screenshot("kd-authentication-page");
        // The case is reset and the language set back to English, so the next case and later tests
        // start from the English window.
        Frame()->ClearInformation(false);
        FrameState::CardSlot(Frame()) = kNoCardSlot;
        UseLanguage(LANGUAGE_ID_ENGLISH_US);
    }
}

TEST_F(CardReading, OwnerNamesFromOtherCertificates)
{
    // Both certificate files are replaced by those of another holder, so the names come from other
    // certificates.
    const std::string oneWord =
        DeriveProfile(m_dir, Profile("token-common-name"),
                      R"({"token.tokens.0.objects.0.file": "pki/cards/vaskoril/auth.der",
            "token.tokens.1.objects.1.file": "pki/cards/vaskoril/sign.der"})");
    ASSERT_FALSE(oneWord.empty());
    // An empty field is disabled, so `enabled` follows which of `auth` are empty.
    const struct {
        std::string profile;
        std::vector<wxString> auth;
        std::vector<bool> enabled;
    } cases[] = {
        // Names only in the common name.
        {Profile("token-common-name"),
         {"Toman", "Reskov", "", "Kaldor eID Card CA", "Wednesday,  January  01,  2025 00:00:00",
          "Sunday,  December  31,  2045 23:59:59"},
         {true, true, false, true, true, true}},
        // A common name of one word: a first name only.
        {oneWord,
         {"Vaskoril", "", "", "Kaldor eID Card CA", "Wednesday,  January  01,  2025 00:00:00",
          "Sunday,  December  31,  2045 23:59:59"},
         {true, false, false, true, true, true}},
        // No serial number; a surname beyond ASCII.
        {Profile("token-no-number"),
         {"Mira", wxString::FromUTF8("H\xC3\xB6llvik"), "", "Kaldor eID Card CA",
          "Wednesday,  January  01,  2025 00:00:00", "Sunday,  December  31,  2045 23:59:59"},
         {true, true, false, true, true, true}},
    };
    for (const auto &c : cases) {
        // Each case gets its own card process; its destructor stops it at the end of the
        // iteration.
        VirtualCard card(kLongReader01, c.profile);
        ASSERT_TRUE(card.Ready()) << c.profile;
        ClickCardInformation();
        EXPECT_NE(CardSlot(), kNoCardSlot) << c.profile;
        EXPECT_EQ(Fields(0), c.auth) << c.profile;
        EXPECT_EQ(FieldsEnabled(0), c.enabled) << c.profile;
        // The shown card is cleared, so the next case is read from scratch.
        Frame()->ClearInformation(false);
        FrameState::CardSlot(Frame()) = kNoCardSlot;
    }
}

TEST_F(CardReading, TokenWithOnlyACaCertificate)
{
    // The authentication token holds the card CA and nothing else.
    const std::string caOnly = DeriveProfile(
        m_dir, Profile("token-ilsa"), R"({"token.tokens.0.objects.0.file": "pki/ca/card-ca.der"})");
    ASSERT_FALSE(caOnly.empty());
    VirtualCard card(kLongReader01, caOnly);
    ASSERT_TRUE(card.Ready());
    LogWatch log;
    ClickCardInformation(); // no message box: a dialog here fails the test

    // The signature certificate is shown; the authentication page stays empty.
    ASSERT_NE(CardSlot(), kNoCardSlot);
    EXPECT_EQ(Fields(1), kIlsaFields);
    // All six fields stay empty.
    EXPECT_EQ(Fields(0), std::vector<wxString>(6));
    EXPECT_EQ(FrameState::AuthCert(Frame()).GetDataLen(), 0u);
    const auto records = log.Records();
    // One CA is skipped on each token: the replaced authentication object and the CA beside the
    // signature certificate.
    EXPECT_EQ(Count(records, "\tSkipping CA certificate"), 2u);
    EXPECT_EQ(Count(records, "Parsing Error : No user certificate found on this token"), 1u);
    EXPECT_EQ(Count(records, "Parsing OK"), 1u);
}

TEST_F(CardReading, SignatureTokenFirst)
{
    VirtualCard card(kLongReader01, Profile("token-sigfirst"));
    ASSERT_TRUE(card.Ready());
    ClickCardInformation();
    ASSERT_NE(CardSlot(), kNoCardSlot);
    // The slots are reversed, yet each certificate still lands in the buffer of its kind.
    EXPECT_EQ(FrameState::SignSlot(Frame()), CardSlot());
    EXPECT_EQ(FrameState::AuthSlot(Frame()), CardSlot() + 1);
    EXPECT_EQ(Bytes(FrameState::AuthCert(Frame())),
              ReadBytes(SourceDir() + "/testbed/pki/cards/ilsa-dravek/auth.der"));
    EXPECT_EQ(Bytes(FrameState::SignCert(Frame())),
              ReadBytes(SourceDir() + "/testbed/pki/cards/ilsa-dravek/sign.der"));
}

TEST_F(CardReading, CardsWithoutCertificates)
{
    // Both tokens' object lists are emptied. The fragment has no braces, so both edits can reuse
    // it.
    const std::string empty = R"("token.tokens.0.objects": [], "token.tokens.1.objects": [])";
    const std::string withAia = DeriveProfile(m_dir, Profile("token-ilsa"), "{" + empty + "}");
    // A maximum PIN length of 64 on both tokens makes the twin without applet information, as the
    // expected parameters page shows.
    const std::string withoutAia = DeriveProfile(
        m_dir, Profile("token-ilsa"),
        "{" + empty + R"(, "token.tokens.0.max_pin_len": 64, "token.tokens.1.max_pin_len": 64})");
    ASSERT_FALSE(withAia.empty());
    ASSERT_FALSE(withoutAia.empty());

    // The card kind with applet information: both pages empty, PINs usable.
    {
        // Inside the block, the card is stopped at its closing brace, before UpdateState looks
        // again.
        VirtualCard card(kLongReader01, withAia);
        ASSERT_TRUE(card.Ready());
        ClickCardInformation();
        ASSERT_NE(CardSlot(), kNoCardSlot);
        EXPECT_EQ(MainNotebook()->GetSelection(), 1);
        for (int page : {0, 1}) {
            EXPECT_EQ(Fields(page), std::vector<wxString>(6));
            EXPECT_EQ(FieldsEnabled(page), std::vector<bool>(6, false));
            wxWindow *panel = CertificateNotebook()->GetPage(page);
            EXPECT_FALSE(FindButton(panel, "Export Certificate")->IsEnabled());
            EXPECT_TRUE(FindButton(panel, "Change PUK")->IsShown());
            EXPECT_TRUE(FindButton(panel, "Change PUK")->IsEnabled());
        }
        EXPECT_TRUE(FindButton(CertificateNotebook()->GetPage(0), "Change PIN1")->IsEnabled());
        EXPECT_TRUE(FindButton(CertificateNotebook()->GetPage(1), "Unblock PIN2")->IsEnabled());
        EXPECT_EQ(ParametersPage(),
                  (std::vector<wxString> {"Yes", "1.02", "Personalised", "Orvel 8.1"}));
    }
    // The reader is empty by now, so this look clears the slot before the twin is inserted.
    Frame()->UpdateState(false);
    Frame()->ClearInformation(false);
    FrameState::CardSlot(Frame()) = kNoCardSlot;

    // Its twin without applet information: two warnings, nothing shown.
    VirtualCard card(kLongReader01, withoutAia);
    ASSERT_TRUE(card.Ready());
    // Drains the insertion APDUs, so the final loop sees only those of the reading.
    card.Apdus();
    std::vector<ShownMessage> shown;
    LogWatch log;
    // Two message boxes are expected, in this order.
    wxTEST_DIALOG(ClickCardInformation(), ExpectMessage(shown), ExpectMessage(shown));
    EXPECT_EQ(CardSlot(), kNoCardSlot);
    EXPECT_EQ(MainNotebook()->GetSelection(), 0);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].message, "No Authentication certificate found on the card");
    EXPECT_EQ(shown[1].message, "No Signature certificate found on the card");
    EXPECT_EQ(shown[0].caption, "Warning");
    const auto records = log.Records();
    EXPECT_TRUE(Contains(records, "No Authentication certificate found on the card"));
    EXPECT_TRUE(Contains(records, "No Signature certificate found on the card"));
    EXPECT_EQ(ParametersPage(), (std::vector<wxString> {"Not available for this card", "", "",
                                                        "Not available for this card"}));
    // No applet queries on this kind of card.
    for (const std::string &apdu : card.Apdus())
        EXPECT_NE(apdu, kSelectAia);
}

// The reader dialog: what it offers, and the choice made in it.
class ExpectReaderDialog : public wxExpectModalBase<MyReaderSelectionDlg, ExpectReaderDialog>
{
public:
    // `choose`: the entry to pick, or -1 to cancel.
    ExpectReaderDialog(std::vector<wxString> &entries, int &selected, int choose,
                       bool screenshot = false)
        : m_entries(entries),
          m_selected(selected),
          m_choose(choose),
          m_screenshot(screenshot)
    {
    }

protected:
    int OnInvoked(MyReaderSelectionDlg *dialog) const override
    {
        // at(0) throws if the dialog holds no combo box.
        wxComboBox *box = FindAll<wxComboBox>(dialog).at(0);
        m_entries.clear();
        for (unsigned i = 0; i < box->GetCount(); ++i)
            m_entries.push_back(box->GetString(i));
        // The selection before any change shows which entry the dialog itself preselected.
        m_selected = box->GetSelection();
        EXPECT_EQ(dialog->GetTitle(), "Please choose your prefered reader to use");
        EXPECT_EQ(dialog->GetMinSize(), wxSize(450, 120));
        if (m_screenshot) {
            dialog->Show();
            Screenshot("reader-dialog");
            dialog->Hide();
        }
        if (m_choose < 0)
            return wxID_CANCEL;
        // The choice is set before OK, so the dialog's OK handler reads it.
        box->SetSelection(m_choose);
        // As a click on OK: the dialog takes the choice, the toolkit ends it.
        wxWindow *ok = dialog->FindWindow(wxID_OK);
        wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
        click.SetEventObject(ok);
        ok->ProcessWindowEvent(click);
        return wxID_OK;
    }

private:
    // References, so the const OnInvoked can hand its findings back to the test's variables.
    std::vector<wxString> &m_entries;
    int &m_selected;
    int m_choose;
    bool m_screenshot;
};

int IndexOf(const std::vector<wxString> &entries, const wxString &entry)
{
    const auto at = std::find(entries.begin(), entries.end(), entry);
    // Returns -1 when absent. The tests use > 0 to show that an entry comes after the
    // no-preference entry at 0.
    return at == entries.end() ? -1 : static_cast<int>(at - entries.begin());
}

TEST_F(CardReading, TwoCardsAndThePreferredReader)
{
    VirtualCard first(kTestReader01, Profile("token-ilsa"));
    VirtualCard second(kLongReader01, Profile("token-common-name"));
    // Two cards in two readers, and no preferred reader set by SetUp.
    ASSERT_TRUE(first.Ready() && second.Ready());

    // No preference: no guess.
    std::vector<ShownMessage> shown;
    LogWatch log;
    wxTEST_DIALOG(ClickCardInformation(), ExpectMessage(shown));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "There are several cards inserted.\nEither leave only one card "
                                "or choose the reader to use from the \"Settings\" menu");
    EXPECT_EQ(CardSlot(), kNoCardSlot);
    EXPECT_EQ(MainNotebook()->GetSelection(), 0);
    EXPECT_TRUE(Contains(log.Records(),
                         "Too many cards found on the system. Stopping the reading process"));

    // The dialog offers no preference first, then the readers by full name,
    // each once; with no preference the first entry is selected.
    std::vector<wxString> entries;
    int selected = -2;
    // ChooseMenu(1000) opens the reader dialog that ExpectReaderDialog answers. This time it is
    // cancelled after its screenshot.
    wxTEST_DIALOG(ChooseMenu(1000), ExpectReaderDialog(entries, selected, -1, true));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0], "{No Prefered Reader}");
    // With no preference, the dialog preselects entry 0.
    EXPECT_EQ(selected, 0);
    const int longIndex = IndexOf(entries, kLongReader01.name);
    ASSERT_GT(longIndex, 0);
    EXPECT_GT(IndexOf(entries, kTestReader01.name), 0);
    // Each reader is offered once, under its full name.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), wxString(kLongReader01.name)), 1);
    EXPECT_TRUE(FrameState::PreferredReader(Frame()).empty()); // cancelled

    // A separate watch, so only the record of the choice is compared.
    LogWatch choice;
    wxTEST_DIALOG(ChooseMenu(1000), ExpectReaderDialog(entries, selected, longIndex));
    EXPECT_EQ(FrameState::PreferredReader(Frame()), kLongReader01.name);
    // The choice is also saved in the user configuration.
    EXPECT_EQ(App().m_userConfig->Read(kPreferredReaderKey, wxString()), kLongReader01.name);
    EXPECT_EQ(choice.Records(), std::vector<std::string> {std::string("New prefered reader = \"")
                                                          + kLongReader01.name + "\""});

    // The preference is applied, and the dialog now selects it.
    ClickCardInformation();
    ASSERT_NE(CardSlot(), kNoCardSlot);
    EXPECT_EQ(Fields(0)[0], "Toman");
    EXPECT_EQ(Frame()->GetStatusBar()->GetStatusText(0),
              wxString("Connected to \"") + kLongReader01.name + "\"");
    // Cancelled this time; only the preselection is checked.
    wxTEST_DIALOG(ChooseMenu(1000), ExpectReaderDialog(entries, selected, -1));
    EXPECT_EQ(selected, longIndex);

    // Another preference drops the card shown at the next access.
    FrameState::PreferredReader(Frame()) = kTestReader01.name;
    ClickCardInformation();
    ASSERT_NE(CardSlot(), kNoCardSlot);
    EXPECT_EQ(Fields(0)[0], "Ilsa");
    EXPECT_EQ(Frame()->GetStatusBar()->GetStatusText(0),
              wxString("Connected to \"") + kTestReader01.name + "\"");
}

TEST_F(CardReading, PreferenceForAReaderWithoutACard)
{
    VirtualCard card(kLongReader01, Profile("token-ilsa"));
    ASSERT_TRUE(card.Ready());
    // The preferred reader holds no card, while another reader does.
    FrameState::PreferredReader(Frame()) = kTestReader00;

    std::vector<ShownMessage> shown;
    LogWatch log;
    wxTEST_DIALOG(ClickCardInformation(), ExpectMessage(shown));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message,
              "No card has been found on the selected reader \"Kaldor Test Reader 00 00\".\n"
              "Please insert a card or change your favorite reader in the \"Setting\" menu.");
    EXPECT_TRUE(Contains(log.Records(),
                         "No card has been found on the prefered reader \"Kaldor Test Reader "
                         "00 00\""));
    EXPECT_EQ(CardSlot(), kNoCardSlot);

    // Back to no preference: the one card is read.
    std::vector<wxString> entries;
    int selected = -2;
    LogWatch choice;
    // Choosing entry 0 goes back to no preference. `selected` shows the dialog had preselected the
    // preferred reader.
    wxTEST_DIALOG(ChooseMenu(1000), ExpectReaderDialog(entries, selected, 0));
    EXPECT_EQ(selected, IndexOf(entries, kTestReader00));
    EXPECT_TRUE(FrameState::PreferredReader(Frame()).empty());
    // The default "x" would come back for a missing key; an empty string means the key was written
    // empty.
    EXPECT_EQ(App().m_userConfig->Read(kPreferredReaderKey, wxString("x")), "");
    EXPECT_EQ(choice.Records(), std::vector<std::string> {"No prefered reader selected"});
    ClickCardInformation();
    EXPECT_NE(CardSlot(), kNoCardSlot);
    EXPECT_EQ(MainNotebook()->GetSelection(), 1);
}

TEST_F(CardReading, ReaderDialogLeavesOutTheHotplugSlot)
{
    // The module offers a slot of no reader at the end of its list.
    setenv("EIDKD_PKCS11_HOTPLUG_SLOT", "1", 1);
    // The destructor unsets the variable even when an ASSERT ends the test early.
    struct Unset {
        ~Unset() { unsetenv("EIDKD_PKCS11_HOTPLUG_SLOT"); }
    } unset;
    CK_FUNCTION_LIST_PTR functions = App().m_cryptoki->m_functionList;
    CK_ULONG count = 0;
    // The usual two-call form: the first call gets the count, the second fills the list. CK_FALSE
    // lists slots with and without a token.
    ASSERT_EQ(functions->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> slots(count);
    ASSERT_EQ(functions->C_GetSlotList(CK_FALSE, slots.data(), &count), CKR_OK);
    bool offered = false;
    for (CK_SLOT_ID slot : slots) {
        CK_SLOT_INFO info;
        // Compares the first 20 bytes of the blank-padded description, the length of the name
        // looked for.
        offered |= functions->C_GetSlotInfo(slot, &info) == CKR_OK
                   && std::string(reinterpret_cast<const char *>(info.slotDescription), 20)
                          == "Virtual hotplug slot";
    }
    ASSERT_TRUE(offered);

    std::vector<wxString> entries;
    int selected = -2;
    wxTEST_DIALOG(ChooseMenu(1000), ExpectReaderDialog(entries, selected, -1));
    // The hotplug slot has no reader and is not offered; the empty reader still is, exactly once.
    EXPECT_EQ(IndexOf(entries, "Virtual hotplug slot"), -1);
    EXPECT_GT(IndexOf(entries, kTestReader00), 0);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), wxString(kTestReader00)), 1);

    // Nor does it get in the way of reading the one card.
    VirtualCard card(kLongReader01, Profile("token-ilsa"));
    ASSERT_TRUE(card.Ready());
    ClickCardInformation();
    EXPECT_NE(CardSlot(), kNoCardSlot);
    EXPECT_EQ(Fields(0), kIlsaFields);
}

TEST_F(CardReading, CardsInTwoReadersOfTheSameDescription)
{
    // Both long names share their first 64 bytes, the slot description.
    VirtualCard first(kLongReader00, Profile("token-ilsa"));
    VirtualCard second(kLongReader01, Profile("token-common-name"));
    ASSERT_TRUE(first.Ready() && second.Ready());
    const std::string cut = std::string(kLongReader01.name).substr(0, 64);
    // MatchSlotReader works on the readers PC/SC reports now, and both hold a card.
    EXPECT_EQ(MatchSlotReader(cut, true).kind, SlotReader::kAmbiguous);

    // Their slots are offered under the description, neither under a full
    // name that might be the other reader's.
    std::vector<wxString> entries;
    int selected = -2;
    LogWatch log;
    wxTEST_DIALOG(ChooseMenu(1000), ExpectReaderDialog(entries, selected, -1));
    EXPECT_EQ(IndexOf(entries, kLongReader00.name), -1);
    EXPECT_EQ(IndexOf(entries, kLongReader01.name), -1);
    // Both slots share one entry under the 64-byte description.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), wxString(cut)), 1);
    const std::string ambiguous = "Several smart card readers whose names begin with \"" + cut
                                  + "\" hold a card: the reader of the slot is not known";
    EXPECT_TRUE(Contains(log.Records(), ambiguous));

    // Chosen as the preferred reader, a card of that description is shown by
    // it, and no APDU of ours goes to a card that may be the other one.
    wxTEST_DIALOG(ChooseMenu(1000), ExpectReaderDialog(entries, selected, IndexOf(entries, cut)));
    ASSERT_EQ(FrameState::PreferredReader(Frame()), wxString(cut));
    // Drains both logs, so the loop below sees only the APDUs of this reading.
    first.Apdus();
    second.Apdus();
    LogWatch reading;
    ClickCardInformation();
    ASSERT_NE(CardSlot(), kNoCardSlot);
    EXPECT_EQ(Frame()->GetStatusBar()->GetStatusText(0), wxString("Connected to \"" + cut + "\""));
    // No applet query goes to an ambiguous reader, so the page shows none of the card's answers.
    EXPECT_EQ(ParametersPage(), (std::vector<wxString> {"No", "", "", "Unknown"}));
    const auto records = reading.Records();
    EXPECT_TRUE(Contains(records, ambiguous));
    EXPECT_TRUE(Contains(records, "Reading content of the card on reader \"" + cut + "\""));
    for (VirtualCard *card : {&first, &second})
        for (const std::string &apdu : card->Apdus())
            EXPECT_TRUE(apdu != kSelectAia && apdu != kSelectIsd) << apdu;

    // With one card left its reader is known again.
    ASSERT_TRUE(first.Remove());
    const SlotReader left = MatchSlotReader(cut, true);
    EXPECT_EQ(left.kind, SlotReader::kOne);
    EXPECT_EQ(left.name, kLongReader01.name);
    // With only the first reader empty now, a slot without a token names that reader.
    EXPECT_EQ(MatchSlotReader(cut, false).name, kLongReader00.name);
}

// --- Certificate export --------------------------------------------------------------

// The file dialog, answered with a path (or cancelled). GTK's chooser takes a
// new folder asynchronously: the path is given time to arrive.
class ExpectSavePath : public wxExpectModalBase<wxFileDialog, ExpectSavePath>
{
public:
    explicit ExpectSavePath(const std::string &path, int id = wxID_OK) : m_path(path), m_id(id) { }

protected:
    int OnInvoked(wxFileDialog *dialog) const override
    {
        // The export dialog must save and must ask before overwriting.
        EXPECT_TRUE(dialog->HasFlag(wxFD_SAVE) && dialog->HasFlag(wxFD_OVERWRITE_PROMPT));
        if (m_id != wxID_OK)
            return m_id;
        dialog->SetPath(m_path);
        // Waits up to 100 × 10 ms = 1 s, yielding so the toolkit can take in the path.
        for (int i = 0; i < 100 && dialog->GetPath() != m_path; ++i) {
            wxYield();
            wxMilliSleep(10);
        }
        EXPECT_EQ(dialog->GetPath(), m_path);
        // What the toolkit did so far is not the export's.
        g_umaskCalls = 0;
        return m_id;
    }

private:
    std::string m_path;
    int m_id;
};

class Export : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // One directory per test, named after the test.
        m_dir =
            g_home + "/export-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        wxFileName::Mkdir(m_dir, 0755, wxPATH_MKDIR_FULL);
        // Nothing of the card tests before may still be on its way: the file
        // dialog's own event loop would deliver it (a page change, a card
        // check) in the middle of an export.
        Frame()->DeletePendingEvents();
        wxTheApp->DeletePendingEvents();
        MainNotebook()->ChangeSelection(0);
    }
    void TearDown() override
    {
        // Some tests make the directory read-only; write permission comes back first, so the
        // removal can succeed.
        chmod(m_dir.c_str(), 0755);
        wxFileName::Rmdir(m_dir, wxPATH_RMDIR_RECURSIVE);
    }

    static wxMemoryBuffer Certificate(size_t length)
    {
        wxMemoryBuffer buffer;
        for (size_t i = 0; i < length; ++i)
            buffer.AppendByte(static_cast<char>((i * 7 + 3) & 0xFF));
        return buffer;
    }

    // Exports through the file dialog, answered with `path`.
    void ExportTo(const wxMemoryBuffer &certificate, const std::string &path)
    {
        wxTEST_DIALOG(Frame()->ExportCert(certificate, "authentication"), ExpectSavePath(path));
    }

    // The entries of the export directory.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        wxDir dir(m_dir);
        wxString name;
        // Files only, hidden ones included, so a leftover temporary file would show; directories
        // such as "real" are not listed.
        for (bool more = dir.GetFirst(&name, wxEmptyString, wxDIR_FILES | wxDIR_HIDDEN); more;
             more = dir.GetNext(&name))
            names.push_back(name.ToStdString());
        std::sort(names.begin(), names.end());
        return names;
    }

    // What an export to `path` showed and logged last, made while the process
    // may write files only a little beyond the log's size, as on a full disk.
    struct LimitedExport {
        std::vector<ShownMessage> shown;
        std::string lastRecord;
    };

    static LimitedExport ExportWithFileSizeLimit(const std::string &path)
    {
        LimitedExport result;
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        const off_t logSize = static_cast<off_t>(ReadFile(App().m_logFilePath).size());
        // The limit lets the log grow by 16 KiB, while the certificate is 4 KiB longer than the
        // limit. With a log of 100000 bytes, the limit is 116384 bytes and the certificate 120480,
        // so writing it must fail.
        const rlim_t limit = static_cast<rlim_t>(logSize) + 16384;
        struct rlimit small = saved;
        small.rlim_cur = limit;
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // process.
        void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) {
            ADD_FAILURE() << "setrlimit(RLIMIT_FSIZE) failed";
            std::signal(SIGXFSZ, previous);
            return result;
        }
        LogWatch log;
        wxTEST_DIALOG(Frame()->ExportCert(Certificate(limit + 4096), "authentication"),
                      ExpectSavePath(path), ExpectMessage(result.shown));
        // The limit and the signal are restored right after the export, before any further writes.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        // Only the last record is kept, the one the export ended with.
        if (!log.Records().empty())
            result.lastRecord = log.Records().back();
        return result;
    }

    std::string m_dir;
};

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits on '\n'. A text ending with '\n' gives no empty last line.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start)); // a last line without line feed
    return lines;
}

TEST_F(Export, DerAndPem)
{
    const wxMemoryBuffer certificate = Certificate(1000);
    {
        LogWatch log;
        // The ".cer" ending gives DER: the file holds exactly the certificate's bytes.
        ExportTo(certificate, m_dir + "/auth.cer");
        EXPECT_EQ(ReadBytes(m_dir + "/auth.cer"), Bytes(certificate));
        EXPECT_EQ(log.Records(),
                  (std::vector<std::string> {"Exporting authentication certificate in DER binary "
                                             "encoding to file \""
                                                 + m_dir + "/auth.cer\"",
                                             "Certificate exported successfully"}));
    }

    // Any other ending, ".CER" included, gives PEM. 1000 bytes make 1336 Base64 characters: 20
    // lines of 64 and one of 56. 960 bytes make exactly 1280, so there is no short line.
    const struct {
        size_t length;
        const char *name;
        size_t fullLines;
        size_t lastLine; // 0: none
    } cases[] = {
        {1000, "auth.pem", 20, 56},  {1000, "auth.crt", 20, 56},
        {1000, "auth", 20, 56},      {1000, "auth.CER", 20, 56}, // the ending is case-sensitive
        {960, "auth960.pem", 20, 0},
    };
    for (const auto &c : cases) {
        const wxMemoryBuffer bytes = Certificate(c.length);
        LogWatch log;
        ExportTo(bytes, m_dir + "/" + c.name);
        const std::string text = ReadBytes(m_dir + "/" + c.name);
        ASSERT_FALSE(text.empty()) << c.name;
        EXPECT_EQ(text.back(), '\n') << c.name;
        const auto lines = Lines(text);
        // The 2 added lines are the BEGIN and END lines.
        ASSERT_EQ(lines.size(), c.fullLines + (c.lastLine ? 1 : 0) + 2) << c.name;
        EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
        EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
        for (size_t i = 1; i <= c.fullLines; ++i)
            EXPECT_EQ(lines[i].size(), 64u) << c.name << " line " << i;
        if (c.lastLine) {
            EXPECT_EQ(lines[c.fullLines + 1].size(), c.lastLine) << c.name;
        }
        EXPECT_EQ(log.Records().at(0), "Exporting authentication certificate in BASE64 "
                                       "encoding to file \""
                                           + m_dir + "/" + c.name + "\"")
            << c.name;

        // The Base64 text decodes to the certificate.
        std::string base64;
        // Joins the lines between the BEGIN and END lines.
        for (size_t i = 1; i + 1 < lines.size(); ++i)
            base64 += lines[i];
        std::vector<unsigned char> decoded(base64.size());
        const int length =
            EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char *>(base64.data()),
                            static_cast<int>(base64.size()));
        // EVP_DecodeBlock counts whole groups of 3, padding included. 1336 characters decode to
        // 1002 bytes, and the two '=' bring the count back to 1000.
        const size_t padding = std::count(base64.end() - 2, base64.end(), '=');
        ASSERT_EQ(static_cast<size_t>(length) - padding, c.length) << c.name;
        EXPECT_EQ(std::memcmp(decoded.data(), bytes.GetData(), c.length), 0) << c.name;
    }
    // toBase64 of no data is an empty string.
    EXPECT_EQ(toBase64(nullptr, 0), "");
}

TEST_F(Export, TheButtonsExportTheCardsCertificates)
{
    // No certificate: no file dialog.
    Frame()->ClearInformation(false);
    // Called outside wxTEST_DIALOG, so no file dialog may appear when there is no certificate.
    Click(FindButton(CertificateNotebook()->GetPage(0), "Export Certificate"));

    // The buttons hand over the page's certificate and its name.
    FrameState::SignCert(Frame()) = Certificate(500);
    LogWatch log;
    wxTEST_DIALOG(Click(FindButton(CertificateNotebook()->GetPage(1), "Export Certificate")),
                  ExpectSavePath(m_dir + "/sign.cer"));
    // The signature page's button exports SignCert's bytes.
    EXPECT_EQ(ReadBytes(m_dir + "/sign.cer"), Bytes(Certificate(500)));
    EXPECT_EQ(log.Records().at(0), "Exporting signature certificate in DER binary encoding to "
                                   "file \""
                                       + m_dir + "/sign.cer\"");

    // A cancelled dialog leaves no trace.
    LogWatch cancelled;
    wxTEST_DIALOG(Click(FindButton(CertificateNotebook()->GetPage(1), "Export Certificate")),
                  ExpectSavePath(std::string(), wxID_CANCEL));
    EXPECT_TRUE(cancelled.Records().empty());
    // Clears the certificate this test set.
    Frame()->ClearInformation(false);
}

TEST_F(Export, FailuresKeepTheExistingFile)
{
    const std::string target = m_dir + "/auth.cer";
    // This file's content must survive every failed export below.
    WriteFile(target, "the previous export\n");
    const std::string message =
        "Failed to write the authentication certificate to the selected file.\n"
        "Please check disk permissions";

    // The disk fills up: the process may not write files beyond a size.
    {
        const LimitedExport result = ExportWithFileSizeLimit(target);
        ASSERT_EQ(result.shown.size(), 1u);
        EXPECT_EQ(result.shown[0].message, message);
        EXPECT_EQ(result.shown[0].caption, "Error");
        EXPECT_EQ(result.lastRecord, "I/O error while writing certificate");
        EXPECT_EQ(ReadBytes(target), "the previous export\n");
        // Only the earlier file is left, with nothing written beside it.
        EXPECT_EQ(Entries(), std::vector<std::string> {"auth.cer"});
    }

    // A directory without write permission (root would ignore it).
    if (geteuid() == 0) {
        std::cout << "[   NOTE   ] run as root: the permission case is left out\n";
        return;
    }
    // A read-only directory, so the new file cannot be created there.
    chmod(m_dir.c_str(), 0555);
    std::vector<ShownMessage> shown;
    LogWatch log;
    wxTEST_DIALOG(Frame()->ExportCert(Certificate(1000), "authentication"),
                  ExpectSavePath(m_dir + "/new.pem"), ExpectMessage(shown));
    // Restored right after the export.
    chmod(m_dir.c_str(), 0755);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, message);
    EXPECT_EQ(log.Records(),
              (std::vector<std::string> {"Exporting authentication certificate in BASE64 encoding "
                                         "to file \""
                                             + m_dir + "/new.pem\"",
                                         "I/O error while writing certificate"}));
    EXPECT_EQ(Entries(), std::vector<std::string> {"auth.cer"});
}

// The process's file creation mask, read without changing it.
mode_t CreationMask()
{
    // /proc/self/status gives the mask as octal after "Umask:". Reading it avoids umask(), which
    // would change the mask and count in g_umaskCalls.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    ADD_FAILURE() << "no Umask in /proc/self/status";
    // Falls back to 022 after recording the failure.
    return 022;
}

// Every name in a directory, links and hidden files included, sorted.
std::vector<std::string> Names(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (const dirent *entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

mode_t Mode(const std::string &path)
{
    struct stat info { };
    // stat follows links, so a link gives its target's mode. On failure `info` stays zero and the
    // result is 0.
    stat(path.c_str(), &info);
    // 07777 keeps the permission and special bits and drops the file type.
    return info.st_mode & 07777;
}

TEST_F(Export, ReplacedFilesKeepTheirPermissionsAndLinks)
{
    const wxMemoryBuffer certificate = Certificate(700);
    const std::string real = m_dir + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    WriteFile(m_dir + "/kept.cer", "old", 0640);
    WriteFile(real + "/a.cer", "old", 0600);
    WriteFile(real + "/b.cer", "old", 0604);
    // An absolute link, a relative one, a chain through another link, and a dangling link to a
    // file that does not exist yet.
    ASSERT_EQ(symlink((real + "/a.cer").c_str(), (m_dir + "/absolute.cer").c_str()), 0);
    ASSERT_EQ(symlink("real/b.cer", (m_dir + "/relative.cer").c_str()), 0);
    ASSERT_EQ(symlink("relative.cer", (m_dir + "/chain.cer").c_str()), 0);
    ASSERT_EQ(symlink("real/new.cer", (m_dir + "/dangling.cer").c_str()), 0);

    // A new file gets 0666 less the mask: with a mask of 022, 0644.
    const mode_t created = 0666 & ~CreationMask();
    // Each row gives the name chosen, the file that must receive the bytes and that file's mode.
    // Existing targets keep their modes, and links are followed to their targets.
    const struct {
        const char *chosen;
        std::string written;
        mode_t mode;
    } cases[] = {
        {"kept.cer", m_dir + "/kept.cer", 0640},      {"absolute.cer", real + "/a.cer", 0600},
        {"relative.cer", real + "/b.cer", 0604},      {"chain.cer", real + "/b.cer", 0604},
        {"dangling.cer", real + "/new.cer", created}, {"fresh.cer", m_dir + "/fresh.cer", created},
    };
    for (const auto &c : cases) {
        // Reset per case; ExpectSavePath also resets the count once the dialog is done.
        g_umaskCalls = 0;
        LogWatch log;
        ExportTo(certificate, m_dir + "/" + c.chosen);
        EXPECT_EQ(log.Records().back(), "Certificate exported successfully") << c.chosen;
        EXPECT_EQ(ReadBytes(c.written), Bytes(certificate)) << c.chosen;
        EXPECT_EQ(Mode(c.written), c.mode) << c.chosen;
        // Zero calls: the export never changed the mask.
        EXPECT_EQ(g_umaskCalls, 0) << c.chosen;
    }
    // The links are still links, and nothing was left beside the files.
    for (const char *link : {"absolute.cer", "relative.cer", "chain.cer", "dangling.cer"}) {
        struct stat info { };
        EXPECT_EQ(lstat((m_dir + "/" + link).c_str(), &info), 0) << link;
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
    }
    // The links are intact and no temporary files are left in either directory.
    EXPECT_EQ(Names(m_dir),
              (std::vector<std::string> {"absolute.cer", "chain.cer", "dangling.cer", "fresh.cer",
                                         "kept.cer", "real", "relative.cer"}));
    EXPECT_EQ(Names(real), (std::vector<std::string> {"a.cer", "b.cer", "new.cer"}));
}

TEST_F(Export, InADirectoryWithoutWritePermission)
{
    if (geteuid() == 0) {
        std::cout << "[   NOTE   ] run as root: directory permissions do not apply\n";
        return;
    }
    const std::string message =
        "Failed to write the authentication certificate to the selected file.\n"
        "Please check disk permissions";
    const std::string writable = m_dir + "/writable.cer";
    const std::string readOnly = m_dir + "/read-only.cer";
    WriteFile(writable, "the previous export\n", 0640);
    WriteFile(readOnly, "the previous export\n", 0444);
    struct stat before { };
    // The inode before the export.
    stat(writable.c_str(), &before);
    chmod(m_dir.c_str(), 0555);

    // A writable file there is written in place.
    const wxMemoryBuffer certificate = Certificate(1000);
    ExportTo(certificate, writable);
    EXPECT_EQ(ReadBytes(writable), Bytes(certificate));
    struct stat after { };
    stat(writable.c_str(), &after);
    // The same inode shows the file was written in place, as no new file can be made in the
    // read-only directory.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Mode(writable), 0640);

    // A write that fails there is reported; the file may be left cut short.
    {
        // In place, a failed write still gets reported.
        const LimitedExport result = ExportWithFileSizeLimit(writable);
        ASSERT_EQ(result.shown.size(), 1u);
        EXPECT_EQ(result.shown[0].message, message);
        EXPECT_EQ(result.lastRecord, "I/O error while writing certificate");
    }

    // A file the user may not write stays as it was.
    std::vector<ShownMessage> shown;
    wxTEST_DIALOG(Frame()->ExportCert(certificate, "authentication"), ExpectSavePath(readOnly),
                  ExpectMessage(shown));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, message);
    // The file without write permission keeps its content.
    EXPECT_EQ(ReadBytes(readOnly), "the previous export\n");
    chmod(m_dir.c_str(), 0755);
    // Permission comes back before listing, and only the two files exist.
    EXPECT_EQ(Names(m_dir), (std::vector<std::string> {"read-only.cer", "writable.cer"}));
}

// --- Support report -------------------------------------------------------------------

std::atomic<int> g_getInfoCalls {0};

CK_RV CountGetInfo(CK_INFO_PTR)
{
    ++g_getInfoCalls;
    // Counts the call and fails it, so any call shows up in the count.
    return CKR_FUNCTION_FAILED;
}

// The lower-case SHA-256 digest of a file's bytes.
std::string FileSha256(const std::string &path)
{
    const std::string bytes = ReadBytes(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string hex;
    // Hex pairs of the digest; the string stays empty if EVP_Digest fails.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) == 1)
        for (unsigned int i = 0; i < length; ++i)
            hex += wxString::Format("%02x", digest[i]).ToStdString();
    return hex;
}

TEST_F(CardReading, SupportReportOfIlsasCard)
{
    // ASSERT_NO_FATAL_FAILURE ends the test if InsertCard's own assertions failed, since those
    // return only from InsertCard.
    ASSERT_NO_FATAL_FAILURE(InsertCard("token-ilsa"));
    ASSERT_NE(CardSlot(), kNoCardSlot);
    // An export whose file is named after the holder puts that name into
    // the log.
    wxTEST_DIALOG(Frame()->ExportCert(FrameState::AuthCert(Frame()), "authentication"),
                  ExpectSavePath(m_dir + "/Ilsa-Dravek.pem"));
    const std::string pem = ReadBytes(m_dir + "/Ilsa-Dravek.pem");
    ASSERT_GT(pem.size(), 200u);

    // The module is described by its file: none of its functions but those
    // the card pages call is called.
    CK_FUNCTION_LIST watched = *App().m_cryptoki->m_functionList;
    watched.C_GetInfo = CountGetInfo;
    CCryptoki standIn(&watched);
    // A reference to the application's pointer, so the frame uses the replacement until the
    // pointer is restored.
    CCryptoki *&cryptoki = App().m_cryptoki;
    CCryptoki *real = cryptoki;
    cryptoki = &standIn;
    g_getInfoCalls = 0;

    const std::string path = m_dir + "/report.txt";
    std::vector<ShownMessage> shown;
    LogWatch log;
    wxTEST_DIALOG(ChooseMenu(ID_MENU_SUPPORT_REPORT), ExpectSavePath(path), ExpectMessage(shown));
    // The real module comes back right after the report's dialogs.
    cryptoki = real;
    EXPECT_EQ(g_getInfoCalls, 0);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message,
              "The support report has been saved. Please read it before you send it.");
    EXPECT_TRUE(Contains(log.Records(), "Support report saved"));
    const std::string report = ReadBytes(path);
    // A round trip through wxString changes text that is not valid UTF-8, so equality shows the
    // report is valid UTF-8.
    EXPECT_EQ(wxString::FromUTF8(report).utf8_string(), report) << "not UTF-8";

    const std::string kIlsaAtr =
        "3B FF 96 00 00 81 31 FE 43 80 31 80 65 B0 85 05 00 11 12 0F FF 82 90 00 7D";
    // Fragments that must appear. Library versions are built at run time from the same libraries;
    // the module's size and SHA-256 come from its file.
    const std::vector<std::string> present = {
        "It contains:",
        "CardDesk: 2.",
        std::string("OpenSSL: ") + OpenSSL_version(OPENSSL_VERSION) + "\n",
        "wxWidgets: " + wxGetLibraryVersionInfo().GetVersionString().utf8_string() + "\n",
        "pcsc-lite: " PCSCLITE_VERSION_NUMBER "\n",
        "Operating system: Linux ",
        "Locale: ",
        std::string("Reader: ") + kTestReader01.name + "\n  Card: present\n  ATR: " + kIlsaAtr
            + "\n",
        std::string("Reader: ") + kTestReader00 + "\n  Card: absent\n",
        std::string("Path: ") + g_pkcs11ModulePath + "\nSize: "
            + std::to_string(ReadBytes(g_pkcs11ModulePath).size()) + " bytes\nModified: 20",
        " UTC\nSHA-256: " + FileSha256(g_pkcs11ModulePath) + "\nLoaded: yes\n",
        "  Label: [hidden] (Authentication)\n",
        "  Label: [hidden] (Signature PIN)\n",
        "  Serial number: ...0317\n",
        "  PIN tries left: 3 or more\n",
        "Personalised",
        "Orvel 8.1",
        "Proxy: none\n",
        "Token Label = [hidden] (Authentication)",
        "to file \"[hidden]\"",
    };
    for (const std::string &part : present)
        EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;

    // The certificate as PEM and Base64, in pieces too.
    const std::string base64 = pem.substr(pem.find('\n') + 1, 64 * 3);
    // Neither the holder's names, nor the number with or without its prefix, nor these digit
    // strings, nor the certificate, nor the test directory may appear.
    const std::vector<std::string> absent = {
        "Ilsa",
        "ILSA",
        "Dravek",
        "87041200317",
        "KD87041200317",
        "1234",
        "123456",
        "12345678",
        "BEGIN CERTIFICATE",
        base64.substr(0, 64),
        base64.substr(65, 40),
        base64.substr(130, 40),
        m_dir,
    };
    for (const std::string &part : absent)
        EXPECT_EQ(report.find(part), std::string::npos) << part << "\n" << report;

    // The card leaves: its holder stays hidden, in any case, also in a
    // record that no rule of the report knows.
    wxLogMessage("A note on ILSA dravek's card 87041200317");
    ASSERT_TRUE(m_card->Remove());
    Frame()->UpdateState(false);
    ProcessPending();
    ASSERT_TRUE(Fields(0)[0].empty());
    const std::string afterPath = m_dir + "/report-after.txt";
    shown.clear();
    wxTEST_DIALOG(ChooseMenu(ID_MENU_SUPPORT_REPORT), ExpectSavePath(afterPath),
                  ExpectMessage(shown));
    const std::string after = ReadBytes(afterPath);
    // The record that no rule knows is still masked, the names in other letter cases too.
    EXPECT_NE(after.find("A note on [hidden]'s card [hidden]"), std::string::npos) << after;
    for (const char *part : {"Ilsa", "ILSA", "Dravek", "dravek", "87041200317"})
        EXPECT_EQ(after.find(part), std::string::npos) << part << "\n" << after;
}

} // namespace
