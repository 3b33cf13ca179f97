// The Services page against the services test server over real TLS 1.2,
// its client side authenticated with a virtual card's key through the
// testbed's PKCS#11 module and card engine: PIN1, the connection, the list,
// and the ways each of them fails.

#include "card_fixture.h"
#include "gui_harness.h"
#include "services_fixture.h"
#include "proxies.h"
#include "services_server.h"

#include "app.h"
#include "carddesk_paths.h"
#include "eidkd_lang.h"
#include "events.h"
#include "main_frame.h"
#include "pin_dialogs.h"
#include "pkcs11_handles.h"
#include "settings_keys.h"

#include <wx/checkbox.h>
#include <wx/fileconf.h>
#include <wx/filename.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <clocale>
#include <unistd.h>
#include <cstdio>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

// Set by a test: the next BIO_new_ssl of the program fails, as it would when
// memory runs out.
static std::atomic<bool> g_failNextNewSsl {false};

// Takes the place of OpenSSL's own for the program's calls in this test
// binary; OpenSSL's is called unless a failure is due.
extern "C" BIO *BIO_new_ssl(SSL_CTX *context, int client)
{
    // exchange both reads and clears the flag, so one call fails and every later call goes through
    // to OpenSSL; a test can check that the flag went back to false to learn that the program made
    // the call.
    if (g_failNextNewSsl.exchange(false))
        return nullptr;
    using NewSsl = BIO *(*)(SSL_CTX *, int);
    // RTLD_NEXT finds the next definition in lookup order after this binary, which is OpenSSL's
    // own; the static holds the lookup from the first call.
    static const NewSsl real = reinterpret_cast<NewSsl>(dlsym(RTLD_NEXT, "BIO_new_ssl"));
    return real(context, client);
}

namespace {

// What the Services page shows.
struct Page {
    // The first static text's label, flattened by Flat.
    wxString status;
    // Hidden boxes are left out, so the count is what the user sees and not what the frame holds.
    std::vector<wxString> services; // the shown check boxes' labels
    bool startEnabled;
};

// A text with its runs of blanks and line feeds as one blank: the page wraps
// its status text to its width.
wxString Flat(const wxString &text)
{
    // Only ' ' and '\n' count as blanks, so tabs pass through unchanged. "a \n b" becomes "a b",
    // and a leading or trailing run stays as one blank.
    wxString flat;
    bool blank = false;
    for (wxUniChar c : text) {
        const bool isBlank = c == ' ' || c == '\n';
        if (isBlank && !blank)
            flat += ' ';
        else if (!isBlank)
            flat += c;
        // Remembers whether the previous character was a blank, so only the first blank of a run
        // is copied.
        blank = isBlank;
    }
    return flat;
}

Page ServicesPage()
{
    // Page 2 of the notebook is the Services page (0 Welcome, 1 the card).
    wxWindow *page = MainNotebook()->GetPage(2);
    Page seen {};
    // FindAll's order decides which text counts: only the first static text found becomes the
    // status.
    for (wxStaticText *text : FindAll<wxStaticText>(page))
        if (seen.status.empty())
            seen.status = Flat(text->GetLabel());
    for (wxCheckBox *box : FindAll<wxCheckBox>(page))
        if (box->IsShown())
            seen.services.push_back(box->GetLabel());
    // The page's one button, whatever the language.
    seen.startEnabled = FindAll<wxButton>(page).at(0)->IsEnabled();
    // at(0) throws when the page has no button, which fails the test.
    return seen;
}

// Has no runs of blanks, so it equals its flattened form and can be compared with a flattened
// status as it is.
const char kConnecting[] = "Connecting to the authentication server...";
// Flattened so that the " \n" between the two sentences becomes one blank, as in a flattened
// status.
const wxString kListed =
    Flat("Secure connection to the authentication server established. \nServices list retrieved");

// With count 2 this gives {"services": [{"sequence": 1, "names": {"EN": "Service 1", "KD": "Servis
// 1"}}, {"sequence": 2, ...}]}. With count 0 the list is empty.
std::string Services(int count)
{
    std::string list;
    for (int i = 1; i <= count; ++i)
        list += std::string(i > 1 ? ", " : "") + R"({"sequence": )" + std::to_string(i)
                + R"(, "names": {"EN": "Service )" + std::to_string(i) + R"(", "KD": "Servis )"
                + std::to_string(i) + R"("}})";
    return R"({"services": [)" + list + "]}";
}

// The SHA-1 digest of some bytes, in lower-case hexadecimal as the server's
// record writes it.
std::string Sha1Hex(const std::string &bytes)
{
    // EVP_MAX_MD_SIZE holds any digest. SHA-1 fills 20 bytes, which become 40 hex characters. If
    // EVP_Digest fails, the result is an empty string.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string text;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) == 1)
        for (unsigned int i = 0; i < length; ++i)
            text += wxString::Format("%02x", digest[i]).ToStdString();
    return text;
}

// The SHA-1 fingerprint of the test server's certificate, in upper case.
std::string ServerFingerprint()
{
    // Returns an empty string when the file is missing; the tests then fail at their 40-character
    // assertion.
    FILE *file = std::fopen((SourceDir() + "/testbed/pki/server/server.pem").c_str(), "r");
    if (file == nullptr)
        return {};
    X509 *certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::string text;
    if (certificate != nullptr && X509_digest(certificate, EVP_sha1(), digest, &length) == 1)
        for (unsigned int i = 0; i < length; ++i)
            text += wxString::Format("%02X", digest[i]).ToStdString();
    // X509_free accepts a null pointer, so a file that does not parse needs no extra branch.
    X509_free(certificate);
    return text;
}

// T is named explicitly, so a lambda converts to std::function<int(T *)> here, where deduction
// through ExpectDialog's constructor would not.
template <class T> ExpectDialog<T> Answer(std::function<int(T *)> answer)
{
    return ExpectDialog<T>(std::move(answer));
}

// --- Connecting and listing -----------------------------------------------------------

TEST_F(ServicesPageTest, ListsTheServicesAndKeepsTheConnection)
{
    // offered is what the server lists and shown is what the page shows: with seven offered only
    // five boxes are visible, while the frame keeps all seven.
    struct Case {
        int offered;
        size_t shown;
    };
    // Each pass inserts the card again and starts a new server; resetting m_server destroys the
    // server of the previous pass.
    for (const Case c : {Case {1, 1}, Case {7, 5}}) {
        SCOPED_TRACE(c.offered);
        ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
        ASSERT_NO_FATAL_FAILURE(StartServer({Services(c.offered)}));
        LogWatch log;
        // The PIN1 dialog opens while the page is being selected, so it is answered inside the
        // same wxTEST_DIALOG.
        wxTEST_DIALOG(OpenServices(), TypePin("1234"));
        Screenshot(("services-listed-" + std::to_string(c.offered)).c_str());
        const Page page = ServicesPage();
        EXPECT_EQ(page.status, kListed);
        ASSERT_EQ(page.services.size(), c.shown);
        EXPECT_EQ(page.services.front(), "Service 1");
        EXPECT_EQ(page.services.back(), wxString::Format("Service %d", static_cast<int>(c.shown)));
        EXPECT_TRUE(page.startEnabled);
        // The frame's list holds every offered service, even those without a visible box.
        EXPECT_EQ(ServicesState::Services(Frame()).size(), static_cast<size_t>(c.offered));
        // The TLS connection stays open after the list has arrived.
        EXPECT_NE(MyCardDeskFrame::g_sslConnection, nullptr);
        EXPECT_TRUE(Contains(log.Records(), "User logged in."));
        EXPECT_EQ(MainNotebook()->GetSelection(), 2);

        // A second visit asks nothing and connects nothing.
        LeaveServices();
        // No dialog is expected here: a second visit must neither ask for PIN1 nor connect again.
        // The record checks below show a single accepted connection.
        OpenServices();
        EXPECT_EQ(ServicesPage().services.size(), c.shown);

        // The server saw one connection, made without a server name
        // indication, that asked once with the card's certificate, the one
        // its key authenticated the connection with.
        const std::string record = m_server->Record();
        // Exactly one of each: one accepted connection and one list request, even after the second
        // visit.
        EXPECT_EQ(Occurrences(record, "\"event\": \"accepted\""), 1u) << record;
        EXPECT_EQ(Occurrences(record, "\"server_name\": null"), 1u) << record;
        EXPECT_EQ(Occurrences(record, "\"type\": \"ASK_FOR_ACTION_LIST\""), 1u) << record;
        // The record writes the client certificate's SHA-1 in lower case, so Sha1Hex of the card's
        // authentication certificate must appear in it.
        EXPECT_NE(record.find("\"certificate_sha1\": \""
                              + Sha1Hex(Bytes(FrameState::AuthCert(Frame()))) + "\""),
                  std::string::npos)
            << record;
        EXPECT_NE(record.find("\"certificate_is_tls_client\": true"), std::string::npos) << record;
        EXPECT_EQ(record.find("\"event\": \"deviation\""), std::string::npos) << record;
        // No record is tagged with connection 1.
        EXPECT_EQ(record.find("\"conn\": 1"), std::string::npos) << record;

        // Clearing the card data closes the connection and the login.
        Frame()->ClearInformation(false);
        // ClearInformation(false) ends the TLS connection and the PKCS#11 session, and the page
        // goes back to its connecting text with no boxes.
        EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
        EXPECT_EQ(ServicesState::Session(Frame()), 0u);
        EXPECT_EQ(ServicesPage().status, kConnecting);
        EXPECT_TRUE(ServicesPage().services.empty());
    }
}

TEST_F(ServicesPageTest, SignatureFirstCardConnects)
{
    ASSERT_NO_FATAL_FAILURE(Insert("token-sigfirst"));
    ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}));
    LogWatch log;
    wxTEST_DIALOG(OpenServices(), TypePin("1234"));
    EXPECT_EQ(ServicesPage().status, kListed);
    // The log records and the server's record are printed only when an expectation above has
    // failed.
    if (HasFailure()) {
        for (const std::string &record : log.Records())
            std::cerr << "LOG " << record << "\n";
        std::cerr << "RECORD " << m_server->Record() << "\n";
    }
}

TEST_F(ServicesPageTest, NoCardOrAnExpiredCertificate)
{
    ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}));
    // No card read (the card page left without one): back to that page.
    {
        // ChangeSelection sends no page-change events, unlike SetSelection in OpenServices, so the
        // connect request is queued by hand as wxEVT_SERVICES_CONNECT.
        MainNotebook()->ChangeSelection(2);
        std::vector<ShownMessage> shown;
        LogWatch log;
        wxTEST_DIALOG(
            {
                wxQueueEvent(Frame(), new wxCommandEvent(wxEVT_SERVICES_CONNECT, 1));
                ProcessPending();
            },
            ExpectMessage(shown));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, "No authentication certificate found on the card");
        EXPECT_TRUE(Contains(log.Records(), "No authentication certificate found on the card. "
                                            "Services panel can't be used"));
        // With no card read, the failure sends the user back to the card page.
        EXPECT_EQ(MainNotebook()->GetSelection(), 1);
        // Back to the Welcome page without events, so the next block starts from there.
        MainNotebook()->ChangeSelection(0);
    }
    // The card shown was removed: the Welcome page.
    {
        ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
        // The card is removed after it was read, so opening the page reads again and finds
        // nothing.
        ASSERT_TRUE(m_card->Remove());
        std::vector<ShownMessage> shown;
        // Two boxes are expected: the reading that finds no card, then the error.
        wxTEST_DIALOG(OpenServices(), ExpectMessage(shown), ExpectMessage(shown));
        // The reading that finds no card, then the error.
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].message, "No smart card detected on your machine");
        EXPECT_EQ(shown[0].caption, "Warning");
        EXPECT_EQ(shown[1].message,
                  "Error CKR_DEVICE_REMOVED occured while reading card information");
        EXPECT_EQ(MainNotebook()->GetSelection(), 0);
    }
    // An expired certificate: the warning only, no PIN, no connection.
    {
        ASSERT_NO_FATAL_FAILURE(Insert("token-expired"));
        std::vector<ShownMessage> shown;
        wxTEST_DIALOG(OpenServices(), ExpectMessage(shown));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].caption, "Warning");
        // Find returning 0 means the message starts with the expected sentence.
        EXPECT_EQ(shown[0].message.Find("Your authentication certificate has expired."), 0);
        EXPECT_TRUE(shown[0].message.EndsWith(" (https://www.eid.gov.kd/offices)."));
        EXPECT_EQ(MainNotebook()->GetSelection(), 1);
        // No "accepted" anywhere in the record: the server saw no connection at all.
        EXPECT_EQ(m_server->Record().find("accepted"), std::string::npos);
    }
}

// --- PIN1 -----------------------------------------------------------------------------

TEST_F(ServicesPageTest, Pin1OnTheKeyboard)
{
    // Wrong, then right.
    {
        ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
        ASSERT_NO_FATAL_FAILURE(StartServer({Services(2)}));
        std::vector<ShownMessage> shown;
        LogWatch log;
        // The sequence is: the dialog with a wrong PIN, the retry box answered Yes, then the
        // dialog again with the right PIN.
        wxTEST_DIALOG(OpenServices(), TypePin("9999"), ExpectMessage(shown, wxID_YES),
                      TypePin("1234"));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message,
                  "The current PIN1 your entered is incorrect.\nDo you want to retry?");
        EXPECT_EQ(ServicesPage().status, kListed);
        const auto records = log.Records();
        EXPECT_TRUE(Contains(records, "The current PIN1 entered is incorrect."));
        EXPECT_TRUE(Contains(records, "Retrying..."));
    }
    // Wrong until locked.
    {
        // The edit leaves PIN1 one try, so one wrong PIN blocks it: the retry box, then the
        // blocked box.
        ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa", R"({"token.secrets.pin1.tries": 1})"));
        ASSERT_NO_FATAL_FAILURE(StartServer({Services(2)}));
        std::vector<ShownMessage> shown;
        wxTEST_DIALOG(OpenServices(), TypePin("9999"), ExpectMessage(shown, wxID_YES),
                      ExpectMessage(shown));
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[1].message, "PIN1 of the card is blocked");
        EXPECT_EQ(MainNotebook()->GetSelection(), 1);
        // With PIN1 blocked, no connection is left behind.
        EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
    }
    // Cancelled: no box, back to the card page.
    {
        ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
        ASSERT_NO_FATAL_FAILURE(StartServer({Services(2)}));
        LogWatch log;
        wxTEST_DIALOG(OpenServices(),
                      Answer<MyVerifyPinDlg>([](MyVerifyPinDlg *) { return wxID_CANCEL; }));
        EXPECT_TRUE(Contains(log.Records(), "Request canceled by user"));
        EXPECT_EQ(MainNotebook()->GetSelection(), 1);
        // A session of 0 means no login session is kept after cancelling.
        EXPECT_EQ(ServicesState::Session(Frame()), 0u);
    }
}

TEST_F(ServicesPageTest, Pin1OnThePinPad)
{
    // Typed on the pad.
    {
        ASSERT_NO_FATAL_FAILURE(
            Insert("token-pinpad", R"({"token.pinpad": [{"keys": ["1234"]}]})"));
        ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}));
        // The keys come from the profile's pin pad edit while the pad dialog is up; nothing is
        // typed.
        wxTEST_DIALOG(OpenServices(), ExpectRealModal<MyVerifyPinPadDlg>());
        EXPECT_EQ(ServicesPage().status, kListed);
    }
    // A pad that cannot: the keyboard dialog, once.
    {
        ASSERT_NO_FATAL_FAILURE(
            Insert("token-pinpad", R"({"token.pinpad": [{"not_supported": true}]})"));
        ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}));
        // The pad reports that it cannot enter the PIN, so the keyboard dialog follows and is
        // answered once.
        wxTEST_DIALOG(OpenServices(), ExpectRealModal<MyVerifyPinPadDlg>(), TypePin("1234"));
        EXPECT_EQ(ServicesPage().status, kListed);
    }
}

TEST_F(ServicesPageTest, Pin1AnswersThatEndTheAttempt)
{
    // Each ends before anything reaches the server, nobody left logged in.
    enum Entry { KEYBOARD, PAD };
    struct Case {
        const char *what;
        const char *profile;
        std::string edits;
        Entry entry;
        // The answer given to the box; wxID_NO to the retry question stops the pad attempt.
        int answer; // to the one box shown
        const char *box;
        // Only these records are compared, in this order; every other record is ignored.
        std::vector<std::string> logged; // records, in order
    };
    // Each case makes C_Login fail in one way, or gives a wrong PIN on the pad, and expects one
    // error box with its log records.
    const char kLocked[] = "The PIN1 of the card is locked.";
    const char kDeviceError[] = "Error \"CKR_DEVICE_ERROR\" while authenticating to the card";
    const char kWrong[] = "The current PIN1 your entered is incorrect.\nDo you want to retry?";
    const Case cases[] = {
        {"locked, on the keyboard",
         "token-ilsa",
         R"({"token.failures": {"C_Login": "CKR_PIN_LOCKED"}})",
         KEYBOARD,
         wxID_OK,
         kLocked,
         {kLocked}},
        {"a device error, on the keyboard",
         "token-ilsa",
         R"({"token.failures": {"C_Login": "CKR_DEVICE_ERROR"}})",
         KEYBOARD,
         wxID_OK,
         kDeviceError,
         {kDeviceError}},
        {"wrong on the pad, not retried",
         "token-pinpad",
         R"({"token.pinpad": [{"keys": ["9999"]}]})",
         PAD,
         wxID_NO,
         kWrong,
         {"The current PIN1 entered is incorrect.", "PinPAD login stopped"}},
        {"locked, on the pad",
         "token-pinpad",
         R"({"token.failures": {"C_Login": "CKR_PIN_LOCKED"}})",
         PAD,
         wxID_OK,
         kLocked,
         {kLocked}},
        {"a device error, on the pad",
         "token-pinpad",
         R"({"token.failures": {"C_Login": "CKR_DEVICE_ERROR"}})",
         PAD,
         wxID_OK,
         kDeviceError,
         {kDeviceError}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Insert(c.profile, c.edits));
        ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}));
        std::vector<ShownMessage> shown;
        LogWatch log;
        if (c.entry == KEYBOARD) {
            wxTEST_DIALOG(OpenServices(), TypePin("1234"), ExpectMessage(shown, c.answer));
        } else {
            wxTEST_DIALOG(OpenServices(), ExpectRealModal<MyVerifyPinPadDlg>(),
                          ExpectMessage(shown, c.answer));
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, c.box);
        EXPECT_EQ(shown[0].caption, "Error");
        std::vector<std::string> records = log.Records();
        // Keeps only the records that appear in c.logged, so the comparison checks their order and
        // their count. For example, [A, kLocked, B] with logged {kLocked} becomes [kLocked].
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [&c](const std::string &record) {
                                         return std::find(c.logged.begin(), c.logged.end(), record)
                                                == c.logged.end();
                                     }),
                      records.end());
        EXPECT_EQ(records, c.logged);
        // Checked on the full log: no login succeeded at any point.
        EXPECT_FALSE(Contains(log.Records(), "User logged in."));
        EXPECT_EQ(MainNotebook()->GetSelection(), 1);
        // The page keeps its connecting text, and the card page is shown again.
        EXPECT_EQ(ServicesPage().status, kConnecting);
        EXPECT_EQ(ServicesState::Session(Frame()), 0u);
        EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
        // Checks the authentication slot itself, beyond the frame's own session handle.
        EXPECT_TRUE(NobodyLoggedInOn(FrameState::AuthSlot(Frame())));
        EXPECT_EQ(m_server->Record().find("accepted"), std::string::npos);
    }
}

// --- What the server answers ----------------------------------------------------------

TEST_F(ServicesPageTest, TooManyRequestsThenARetry)
{
    ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
    // The first connection gets HTTP 429 on its request and the second gets three services. Per
    // the server's header, the last scenario serves every later connection. --connections 2 is
    // passed to the server.
    ASSERT_NO_FATAL_FAILURE(StartServer(
        {R"({"services": [], "on_ask": [{"http": 429}]})", Services(3)}, {"--connections", "2"}));
    std::vector<ShownMessage> shown;
    LogWatch log;
    wxTEST_DIALOG(OpenServices(), TypePin("1234"), ExpectMessage(shown));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "Server is overloaded. Please try again after some time");
    EXPECT_EQ(ServicesPage().status, "Server is overloaded. Please try again after some time");
    // Unlike the other failures, a 429 keeps the Services page selected and shows its text as the
    // status.
    EXPECT_EQ(MainNotebook()->GetSelection(), 2);
    EXPECT_TRUE(Contains(log.Records(), "HTTP 429 received from server while retrieving services "
                                        "list: HTTP/1.1 429 Too Many Requests"));
    // The connection is closed after the 429, so the next visit has to connect again.
    EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);

    // Another page and back: the whole connection again, PIN1 included.
    LeaveServices();
    // The whole connection runs again, with PIN1, and reaches the second scenario's three
    // services.
    wxTEST_DIALOG(OpenServices(), TypePin("1234"));
    EXPECT_EQ(ServicesPage().services.size(), 3u);
}

TEST_F(ServicesPageTest, AnswersThatAreNoList)
{
    struct Case {
        const char *what;
        std::string scenario;
        const char *message;
        const char *caption;
    };
    // Each case's answer ends with one box, the card page shown again, no connection and no
    // session.
    const Case cases[] = {
        {"an error message",
         R"({"services": [], "on_ask": [{"send": "ERROR_MESSAGE", "code": 3, "text": "No"}]})",
         "Unexpected communication error with server. Please check the logs for more details",
         "Error"},
        {"an empty list", R"({"services": []})", "No services received from server", "Information"},
        {"a list that does not decode",
         R"({"services": [{"sequence": 1, "names_raw": "#EN#broken"}]})",
         "Failed to parse services list from server", "Error"},
        // One read is one message: a frame in two records does not decode.
        {"a frame split over two reads",
         R"({"services": [{"sequence": 1, "names": {"EN": "A"}}],
             "on_ask": [{"send": "ACTION_LIST", "split": 10}]})",
         "Unexpected communication error with server. Please check the logs for more details",
         "Error"},
        {"a close after the handshake",
         R"({"services": [], "after_handshake": [{"close": "abrupt"}]})",
         "Unexpected communication error with server. Please check the logs for more details",
         "Error"},
        {"a close after the request", R"({"services": [], "on_ask": [{"close": "abrupt"}]})",
         "Unexpected communication error with server. Please check the logs for more details",
         "Error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
        ASSERT_NO_FATAL_FAILURE(StartServer({c.scenario}));
        std::vector<ShownMessage> shown;
        wxTEST_DIALOG(OpenServices(), TypePin("1234"), ExpectMessage(shown));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, c.message);
        EXPECT_EQ(shown[0].caption, c.caption);
        EXPECT_EQ(MainNotebook()->GetSelection(), 1);
        EXPECT_EQ(ServicesPage().status, kConnecting);
        EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
        EXPECT_EQ(ServicesState::Session(Frame()), 0u);
    }
    // The next visit connects again.
    ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}));
    wxTEST_DIALOG(OpenServices(), TypePin("1234"));
    EXPECT_EQ(ServicesPage().status, kListed);
}

TEST_F(ServicesPageTest, ListedInKaldoran)
{
    // Switches the user's language and rebuilds the GUI, so the pages are created with the new
    // language's texts.
    App().m_userConfig->Write(kLanguageKey, LANGUAGE_ID_KALDORAN);
    App().InitLanguages();
    App().CreateGUI(wxDefaultPosition);
    ProcessPending();
    Page page;
    {
        ASSERT_NO_FATAL_FAILURE(StartServer({Services(2)}));
        // The card is read through the Welcome page's button, which is found by its translated
        // label because the GUI is now in the other language.
        m_card.reset(new VirtualCard(kTestReader01, Profile("token-ilsa")));
        ASSERT_TRUE(m_card->Ready());
        Click(FindButton(MainNotebook()->GetPage(0), _("Card Information")));
        ProcessPending();
        wxTEST_DIALOG(OpenServices(), TypePin("1234"));
        // The page is captured before the language is restored, so the comparisons below run on it
        // while the GUI is already back in English.
        page = ServicesPage();
        Screenshot("kd-services-listed");
    }
    Frame()->ClearInformation(false);
    App().m_userConfig->Write(kLanguageKey, LANGUAGE_ID_ENGLISH_US);
    App().InitLanguages();
    App().CreateGUI(wxDefaultPosition);
    ProcessPending();
    // The services' names in the user's language, the page's texts too.
    EXPECT_EQ(page.services, (std::vector<wxString> {"Servis 1", "Servis 2"}));
    // FromUTF8, because the expected text has non-ASCII characters; it is flattened like the
    // status.
    EXPECT_EQ(page.status,
              Flat(wxString::FromUTF8("Sigurna veza sa serverom autentoma uspostavljë. "
                                      "\nLista servisë preuzetë")))
        << page.status;
}

TEST_F(ServicesPageTest, ThroughAnHttpProxy)
{
    // Listed through a real proxy: the tunnel shows in its log.
    {
        ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
        ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}));
        // The proxy forwards to the server's port; its log shows the CONNECT and the target.
        TinyProxy proxy(m_dir, m_server->port);
        ASSERT_FALSE(proxy.port.empty());
        // TearDown also deletes this setting, so a failed assertion here does not leave the proxy
        // to later tests.
        App().m_userConfig->Write(kProxyInfoKey, wxString("127.0.0.1:" + proxy.port));
        LogWatch log;
        wxTEST_DIALOG(OpenServices(), TypePin("1234"));
        EXPECT_EQ(ServicesPage().status, kListed);
        EXPECT_TRUE(Contains(log.Records(), "Proxy connection succeeded"));
        EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos) << proxy.Log();
        EXPECT_NE(proxy.Log().find("127.0.0.1:" + m_server->port), std::string::npos)
            << proxy.Log();
        // No server name indication through the tunnel either.
        EXPECT_EQ(Occurrences(m_server->Record(), "\"server_name\": null"), 1u)
            << m_server->Record();
        // Ends the connection and the login before the cases below insert the card again.
        Frame()->ClearInformation(false);
    }
    // Values that give no proxy to use, a proxy that is not there, and the
    // replies of a proxy on a bad day. None of them reaches the server.
    struct Case {
        const char *what;
        // Without a value, the scripted proxy is started and its address becomes the value.
        const char *value; // nullptr: the scripted proxy, answering `reply`
        // The escapes are written "\\r\\n", so the string holds backslash escapes rather than CR
        // and LF bytes. The 10 octets expected below for "HTTP/1.1\\r\\n" match the 8 characters
        // of HTTP/1.1 plus CR and LF.
        const char *reply;
        const char *box;
        const char *record;               // the log record, or its beginning before ". "
        const char *listen = "127.0.0.1"; // the scripted proxy's address
    };
    // The first five cases never reach a proxy. "Wrong byte 8" puts '/' where byte 8 (0-based) of
    // "HTTP/1.1 200" holds the blank after the version.
    const Case cases[] = {
        {"empty value", "", "", "Failed to parse proxy configuration", nullptr},
        {"no port", "127.0.0.1", "", "Failed to parse proxy configuration", nullptr},
        {"two colons", "a:b:c", "", "Failed to parse proxy configuration", nullptr},
        {"a service name as port", "127.0.0.1:http", "", "Failed to parse proxy configuration",
         nullptr},
        {"nobody listening", "127.0.0.1:1", "",
         "Failed to establish a secure connection to the proxy", nullptr},
        {"407", nullptr,
         "HTTP/1.1 407 Proxy Authentication Required\\r\\nProxy-Authenticate: Basic "
         "realm=\"kd\"\\r\\nContent-Length: 0\\r\\n\\r\\n",
         "HTTP CONNECT failed", "HTTP CONNECT failed: 407 Proxy Authentication Required"},
        // A bracketed IPv6 host is reached.
        {"407 from [::1]", nullptr, "HTTP/1.1 407 Proxy Authentication Required\\r\\n\\r\\n",
         "HTTP CONNECT failed", "HTTP CONNECT failed: 407 Proxy Authentication Required", "::1"},
        {"non-2xx with headers", nullptr,
         "HTTP/1.0 502 Bad Gateway\\r\\nServer: kd-proxy\\r\\nContent-Type: "
         "text/html\\r\\nVia: 1.0 gateway\\r\\n\\r\\n",
         "HTTP CONNECT failed", "HTTP CONNECT failed: 502 Bad Gateway"},
        {"reply under 12 bytes", nullptr, "HTTP/1.1\\r\\n",
         "HTTP CONNECT failed, insufficient response from proxy",
         "HTTP CONNECT failed, insufficient response from proxy (got 10 octets)"},
        {"wrong byte 8", nullptr, "HTTP/1.1/200 Connection established\\r\\n\\r\\n",
         "HTTP CONNECT failed, incorrect response from proxy",
         "HTTP CONNECT failed, incorrect response from proxy"},
        {"closed without a reply", nullptr, "",
         "HTTP CONNECT failed, insufficient response from proxy",
         "HTTP CONNECT failed, insufficient response from proxy (got 0 octets)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
        ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}));
        // A proxy that answers keeps the connection open after its reply:
        // the client must stop reading at the reply's end and close it.
        std::unique_ptr<ScriptedProxy> proxy;
        std::string value = c.value != nullptr ? c.value : "";
        // Only for a scripted proxy: a listen address with a colon is IPv6 and gets brackets, so
        // ::1 becomes [::1]:<port>.
        if (c.value == nullptr) {
            proxy.reset(new ScriptedProxy(SourceDir(), m_dir, c.reply, 20, c.listen));
            ASSERT_FALSE(proxy->port.empty());
            const std::string host = c.listen;
            value =
                (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + proxy->port;
        }
        App().m_userConfig->Write(kProxyInfoKey, wxString(value));
        std::vector<ShownMessage> shown;
        LogWatch log;
        wxTEST_DIALOG(OpenServices(), TypePin("1234"), ExpectMessage(shown));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, c.box);
        const std::vector<std::string> records = log.Records();
        // rfind(x, 0) == 0 is a starts-with test: the record may continue with OpenSSL's errors
        // after ". ".
        if (c.record != nullptr) {
            EXPECT_TRUE(Contains(records, c.record)) << c.record;
        } else {
            // Logged with OpenSSL's errors, or with none.
            EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&c](const std::string &line) {
                return line.rfind(std::string(c.box) + ". ", 0) == 0;
            }));
        }
        EXPECT_FALSE(Contains(records, "Proxy connection succeeded"));
        EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
        // The TLS context is freed too, not only the connection.
        EXPECT_EQ(MyCardDeskFrame::g_sslContext, nullptr);
        EXPECT_EQ(m_server->Record().find("accepted"), std::string::npos);
        if (proxy) {
            // The proxy has to end by itself with status 0, having received the CONNECT line with
            // HTTP/1.0 and the server's address, and with no note that it held the connection
            // until its end.
            EXPECT_EQ(proxy->Wait(20), 0);
            const std::string record = proxy->Record();
            EXPECT_NE(record.find("\"CONNECT 127.0.0.1:" + m_server->port + " HTTP/1.0\""),
                      std::string::npos)
                << record;
            EXPECT_EQ(record.find("held until the end"), std::string::npos) << record;
        }
        Frame()->ClearInformation(false);
    }
    // Removes the proxy setting from the user's settings.
    App().m_userConfig->DeleteEntry(kProxyInfoKey, true);
}

// The TLS layer over an open tunnel that cannot be made: said, logged, and
// the tunnel closed.
TEST_F(ServicesPageTest, NoTlsLayerOverTheTunnel)
{
    ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
    ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}));
    ScriptedProxy proxy(SourceDir(), m_dir, "HTTP/1.1 200 Connection established\\r\\n\\r\\n", 20);
    ASSERT_FALSE(proxy.port.empty());
    App().m_userConfig->Write(kProxyInfoKey, wxString("127.0.0.1:" + proxy.port));
    std::vector<ShownMessage> shown;
    LogWatch log;
    // Makes the program's next BIO_new_ssl fail, after the tunnel has been opened through the
    // proxy.
    g_failNextNewSsl = true;
    wxTEST_DIALOG(OpenServices(), TypePin("1234"), ExpectMessage(shown));
    // The flag is cleared only by the replacement BIO_new_ssl, so false shows the program reached
    // it.
    EXPECT_FALSE(g_failNextNewSsl);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "Failed to establish a secure connection to the server");
    const std::vector<std::string> records = log.Records();
    EXPECT_TRUE(Contains(records, "Proxy connection succeeded"));
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string &line) {
        return line.rfind("Failed to establish a secure connection to the server", 0) == 0;
    }));
    EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
    EXPECT_EQ(MyCardDeskFrame::g_sslContext, nullptr);
    // The tunnel is closed by the client, so the proxy ends with status 0 within its 20 seconds.
    EXPECT_EQ(proxy.Wait(20), 0);
    EXPECT_EQ(proxy.Record().find("held until the end"), std::string::npos) << proxy.Record();
    App().m_userConfig->DeleteEntry(kProxyInfoKey, true);
}

// --- The server's identity ------------------------------------------------------------

TEST_F(ServicesPageTest, ServersThatAreRefused)
{
    const std::string fingerprint = ServerFingerprint();
    // SHA-1 is 20 bytes, so 40 hexadecimal characters.
    ASSERT_EQ(fingerprint.size(), 40u);
    std::string otherFingerprint = fingerprint;
    // Changes the first character only, '0' to '1' and anything else to '0', so both values stay
    // valid hex and differ.
    otherFingerprint[0] = otherFingerprint[0] == '0' ? '1' : '0';
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string settings;
        const char *message; // empty: the list is shown
    };
    const Case cases[] = {
        {"a chain to another CA",
         {"--chain", "rogue"},
         "",
         "Failed to establish a secure connection to the server"},
        {"TLS 1.3 only",
         {"--tls", "1.3"},
         "",
         "Failed to establish a secure connection to the server"},
        {"the fingerprint given", {}, "ServerHash=" + fingerprint + "\n", ""},
        {"another fingerprint",
         {},
         "ServerHash=" + otherFingerprint + "\n",
         "Server's certificate fingerprint mismatch"},
        // A length that turns the check off: connected, and said in the log.
        {"39 characters", {}, "ServerHash=" + otherFingerprint.substr(1) + "\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
        ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}, c.args, c.settings));
        std::vector<ShownMessage> shown;
        LogWatch log;
        // An empty message marks the cases that list.
        if (*c.message == '\0') {
            wxTEST_DIALOG(OpenServices(), TypePin("1234"));
            EXPECT_EQ(ServicesPage().status, kListed);
            // The log line is expected only for the 39-character case: "ServerHash=" is 11
            // characters, so 11 + 39 + 1 (the line feed) = 51, while the 40-character case gives
            // 52.
            EXPECT_EQ(Contains(log.Records(), "Services/ServerHash of 39 characters: the server's "
                                              "fingerprint is not checked"),
                      c.settings.size() == std::string("ServerHash=").size() + 39 + 1);
            continue;
        }
        wxTEST_DIALOG(OpenServices(), TypePin("1234"), ExpectMessage(shown));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, c.message);
        EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
        EXPECT_EQ(MainNotebook()->GetSelection(), 1);
        // Refused during the handshake: the server never saw the card's
        // certificate.
        EXPECT_EQ(m_server->Wait(20), 3);
        const std::string record = m_server->Record();
        EXPECT_NE(record.find("\"client_certificate_presented\": false"), std::string::npos)
            << record;
        EXPECT_EQ(record.find("\"client_certificate_presented\": true"), std::string::npos)
            << record;
    }
}

// The process's C library locale for a scope: the conversions of the
// toolkit's strings follow it.
class ScopedLocale
{
public:
    // setlocale with nullptr only queries the current locale. The name is copied, because the next
    // setlocale call may overwrite the text it returns.
    explicit ScopedLocale(const char *name) : m_saved(std::setlocale(LC_ALL, nullptr))
    {
        // Stays false when the locale is not installed; the destructor restores the saved one
        // either way.
        m_set = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, m_saved.c_str()); }
    ScopedLocale(const ScopedLocale &) = delete;
    ScopedLocale &operator=(const ScopedLocale &) = delete;

    bool Set() const { return m_set; }

private:
    std::string m_saved;
    bool m_set;
};

// The full-width form (U+FF10 to U+FF19, U+FF21 to U+FF26) of a hexadecimal
// digit, in UTF-8: a character that looks like the digit and is none.
std::string FullWidth(char digit)
{
    // '3' gives 0x10 + 3 = 0x13, U+FF13; 'b' is taken as 'B' and gives 0x21 + 1 = 0x22, U+FF22.
    const unsigned offset = digit >= '0' && digit <= '9'
                                ? 0x10u + static_cast<unsigned>(digit - '0')
                                : 0x21u + static_cast<unsigned>(std::toupper(digit) - 'A');
    // U+FF00 to U+FF3F encode in UTF-8 as EF BC followed by 0x80 + the low six bits, so offset
    // 0x13 gives the third byte 0x93.
    const std::string bytes = {'\xEF', '\xBC', static_cast<char>(0x80u + offset)};
    return bytes;
}

TEST_F(ServicesPageTest, FingerprintSettingDecidedOnCharactersInEveryLocale)
{
    const std::string right = ServerFingerprint();
    ASSERT_EQ(right.size(), 40u);
    std::string lower = right, wrong = right;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    // U+00A0 in UTF-8: two bytes but one character.
    const std::string noBreakSpace = "\xC2\xA0";
    struct Case {
        const char *what;
        std::string value;
        bool listed; // false: refused as a mismatch
    };
    // The check applies to 40 or 41 characters, counted as characters, not bytes. The no-break
    // space makes 42 bytes but 41 characters and is still checked: a leading character before the
    // right fingerprint lists, and before a wrong one it is refused. A full-width digit keeps 40
    // characters (42 bytes) and is refused because it is not a digit.
    const Case cases[] = {
        {"40 upper-case digits", right, true},
        {"40 lower-case digits", lower, true},
        {"41 with a leading character", "#" + right, true},
        {"41 with a leading no-break space", noBreakSpace + right, true},
        {"41 with a leading no-break space, another certificate", noBreakSpace + wrong, false},
        {"40 with a full-width digit", FullWidth(right[0]) + right.substr(1), false},
        // Lengths that turn the check off.
        {"39", right.substr(1), true},
        {"42", "00" + wrong, true},
        {"empty", "", true},
    };
    // Every case runs in both locales, since the toolkit's conversions follow the C library
    // locale.
    for (const char *locale : {"C", "C.UTF-8"}) {
        const ScopedLocale scoped(locale);
        ASSERT_TRUE(scoped.Set()) << locale;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(locale) + ": " + c.what);
            ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
            ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}, {}, "ServerHash=" + c.value + "\n"));
            std::vector<ShownMessage> shown;
            LogWatch log;
            if (c.listed) {
                wxTEST_DIALOG(OpenServices(), TypePin("1234"));
            } else {
                wxTEST_DIALOG(OpenServices(), TypePin("1234"), ExpectMessage(shown));
            }
            const std::vector<std::string> records = log.Records();
            if (c.listed) {
                const std::string record = m_server->Record();
                // The handshake succeeded and the list was requested.
                EXPECT_NE(record.find("\"handshake\", \"ok\": true"), std::string::npos) << record;
                EXPECT_EQ(ServicesPage().status, kListed);
                EXPECT_NE(record.find("ASK_FOR_ACTION_LIST"), std::string::npos) << record;
                // Leaves the page, so the next case's OpenServices selects it anew and connects.
                LeaveServices();
                continue;
            }
            // The check is made during the handshake: a server refused gets
            // neither the card's certificate nor anything after it.
            EXPECT_EQ(m_server->Wait(20), 3);
            const std::string record = m_server->Record();
            EXPECT_NE(record.find("\"handshake\", \"ok\": false"), std::string::npos) << record;
            EXPECT_NE(record.find("\"client_certificate_presented\": false"), std::string::npos)
                << record;
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].message, "Server's certificate fingerprint mismatch");
            // The mismatch is logged once, not again as a general failure.
            EXPECT_EQ(std::count(records.begin(), records.end(),
                                 "Server's certificate fingerprint mismatch"),
                      1);
            // The mismatch alone: no record of a failed connection.
            EXPECT_FALSE(std::any_of(records.begin(), records.end(), [](const std::string &line) {
                return line.find("Failed to establish") != std::string::npos;
            }));
            EXPECT_EQ(record.find("ASK_FOR_ACTION_LIST"), std::string::npos) << record;
            EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
            EXPECT_EQ(MainNotebook()->GetSelection(), 1);
        }
    }
}

// The engine's key and certificate identifiers carry the labels' bytes as
// they are, whatever the locale.
TEST_F(ServicesPageTest, NonAsciiLabelsInEveryLocale)
{
    for (const char *locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        const ScopedLocale scoped(locale);
        ASSERT_TRUE(scoped.Set());
        // The JSON escapes in the edit give labels with non-ASCII characters, U+2019 and U+00E9.
        ASSERT_NO_FATAL_FAILURE(Insert(
            "token-ilsa",
            R"({"token.tokens.0.objects.0.label": "Certificat d\u2019authentification \u00e9",
                                     "token.tokens.0.objects.1.label": "Cl\u00e9 d\u2019authentification"})"));
        ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}));
        wxTEST_DIALOG(OpenServices(), TypePin("1234"));
        EXPECT_EQ(ServicesPage().status, kListed);
        LeaveServices();
    }
}

TEST_F(ServicesPageTest, CardObjectsTheConnectionCannotUse)
{
    // The card's certificate, its key and their labels, as the window and
    // the card engine find them. None of these reaches the server.
    struct Case {
        const char *what;
        std::string edits;       // of token-ilsa
        const char *engineFails; // EIDKD_ENGINE_FAIL, or nullptr
        // The frame's copy of the certificate is cut in half after the card was read.
        bool truncatedCertificate;
        const char *box;
        const char *record; // the log record, or its beginning before ". "
        // A certificate that does not decode is refused before PIN1 is asked for; the other cases
        // log in first.
        bool pin;           // PIN1 is asked for first
    };
    // Each case ends with one error box; the connection, the context, the session and the login
    // are all gone, and the server sees nothing.
    const Case cases[] = {
        {"a certificate that does not decode", "", nullptr, true,
         "Invalid certificate found on the card", "Invalid certificate found on the card", false},
        {"no key of the certificate's identifier", R"({"token.tokens.0.objects.1.id": "09"})",
         nullptr, false, "Authentication private key not found on the card",
         "Authentication private key not found on the card", true},
        {"a key without a label", R"({"token.tokens.0.objects.1.label": ""})", nullptr, false,
         "Missing label on Authentication private", "Missing label on Authentication private",
         true},
        {"a certificate without a label", R"({"token.tokens.0.objects.0.label": ""})", nullptr,
         false, "Missing label on Authentication private",
         "Missing label on Authentication private", true},
        {"a key the engine does not load", "", "key", false,
         "Error while initializing SSL authentication", "ENGINE_load_private_key failed", true},
        {"a certificate the engine does not load", "", "cert", false,
         "Error while initializing SSL authentication", "ENGINE_ctrl_cmd LOAD_CERT_CTRL failed",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa", c.edits));
        ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}));
        if (c.truncatedCertificate) {
            wxMemoryBuffer &certificate = FrameState::AuthCert(Frame());
            // Halving the stored length leaves bytes that do not decode as a certificate.
            certificate.SetDataLen(certificate.GetDataLen() / 2);
        }
        if (c.engineFails != nullptr)
            setenv("EIDKD_ENGINE_FAIL", c.engineFails, 1);
        std::vector<ShownMessage> shown;
        LogWatch log;
        if (c.pin) {
            wxTEST_DIALOG(OpenServices(), TypePin("1234"), ExpectMessage(shown));
        } else {
            wxTEST_DIALOG(OpenServices(), ExpectMessage(shown));
        }
        // Unset before the assertions below, so a failed ASSERT that returns does not leave the
        // engine failing for later tests.
        unsetenv("EIDKD_ENGINE_FAIL");
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, c.box);
        EXPECT_EQ(shown[0].caption, "Error");
        const std::vector<std::string> records = log.Records();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&c](const std::string &line) {
            // Matches the record exactly, or as the beginning before ". " when more follows.
            return line == c.record || line.rfind(std::string(c.record) + ". ", 0) == 0;
        })) << c.record;
        // "User logged in." appears exactly in the cases that ask for PIN1.
        EXPECT_EQ(Contains(records, "User logged in."), c.pin);
        EXPECT_EQ(MainNotebook()->GetSelection(), 1);
        EXPECT_EQ(ServicesState::Session(Frame()), 0u);
        EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
        EXPECT_EQ(MyCardDeskFrame::g_sslContext, nullptr);
        EXPECT_TRUE(NobodyLoggedInOn(FrameState::AuthSlot(Frame())));
        EXPECT_EQ(m_server->Record().find("accepted"), std::string::npos);
        Frame()->ClearInformation(false);
    }
    // The engine loads both again.
    ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
    ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}));
    wxTEST_DIALOG(OpenServices(), TypePin("1234"));
    EXPECT_EQ(ServicesPage().status, kListed);
}

// --- A card pulled, secrets, resources ------------------------------------------------

TEST_F(ServicesPageTest, CardPulledWhilePin1IsAskedFor)
{
    // On the keyboard.
    {
        ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
        ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}));
        std::vector<ShownMessage> shown;
        // The card is removed inside the dialog, before OK is clicked, so the login is tried with
        // the card gone.
        wxTEST_DIALOG(OpenServices(), Answer<MyVerifyPinDlg>([this](MyVerifyPinDlg *dialog) {
                          EXPECT_TRUE(m_card->Remove());
                          FindAll<wxTextCtrl>(dialog).at(0)->SetValue("1234");
                          wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
                          dialog->FindWindow(wxID_OK)->ProcessWindowEvent(click);
                          return wxID_OK;
                      }),
                      ExpectMessage(shown), ExpectMessage(shown));
        // The error, then, back on the card page, the reading that finds no
        // card.
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].caption, "Error");
        EXPECT_EQ(shown[1].message, "No smart card detected on your machine");
        EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
        EXPECT_EQ(ServicesState::Session(Frame()), 0u);
    }
    // On the pad.
    {
        ASSERT_NO_FATAL_FAILURE(
            Insert("token-pinpad", R"({"token.pinpad": [{"keys": ["1234"], "delay": 2}]})"));
        ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}));
        std::vector<ShownMessage> shown;
        wxTEST_DIALOG(OpenServices(),
                      ExpectRealModal<MyVerifyPinPadDlg>(
                          [this](MyVerifyPinPadDlg *) { EXPECT_TRUE(m_card->Remove()); }),
                      ExpectMessage(shown), ExpectMessage(shown));
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].caption, "Error");
        EXPECT_EQ(shown[1].message, "No smart card detected on your machine");
        EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
    }
}

TEST_F(ServicesPageTest, ConnectAndClearCyclesKeepNoDescriptor)
{
    ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
    ASSERT_NO_FATAL_FAILURE(StartServer({Services(1)}, {"--connections", "0"}));
    std::vector<size_t> counts;
    LogWatch log;
    // Twenty connect-and-clear cycles against one server, so descriptors left open by a cycle
    // would add up.
    for (int cycle = 0; cycle < 20; ++cycle) {
        wxTEST_DIALOG(OpenServices(), TypePin("1234"));
        ASSERT_EQ(ServicesPage().status, kListed) << cycle;
        // Clearing the card data closes everything; the card is read again.
        Frame()->ClearInformation(false);
        // Marking no card slot makes the click below read the card again; the assertion after it
        // checks the card was found.
        FrameState::CardSlot(Frame()) = kNoCardSlot;
        Click(FindButton(MainNotebook()->GetPage(0), "Card Information"));
        ProcessPending();
        ASSERT_NE(FrameState::CardSlot(Frame()), kNoCardSlot);
        // The process's open descriptors, counted once per cycle.
        counts.push_back(OpenDescriptors());
    }
    // After the first cycles have loaded what they load once, no growth.
    EXPECT_EQ(counts[19], counts[4]) << counts[4] << " then " << counts[19];
    // Every login is in the log, PIN1 never.
    EXPECT_EQ(Count(log.Records(), "User logged in."), 20u);
    const std::string text = ReadFile(App().m_logFilePath);
    // The PIN typed in every cycle must not appear anywhere in the log file.
    EXPECT_EQ(text.find("1234"), std::string::npos);
}

// --- Labels ---------------------------------------------------------------------------

// A module whose C_GetAttributeValue gives a label of a chosen length.
CK_ULONG g_labelLength;
// Answers the two-step PKCS#11 query for the first attribute only: with no buffer it reports the
// length; with a buffer shorter than the length it returns CKR_BUFFER_TOO_SMALL; otherwise it
// fills the buffer with that many 'L's.
CK_RV LabelOfLength(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR attribute, CK_ULONG)
{
    if (attribute->pValue != nullptr) {
        if (attribute->ulValueLen < g_labelLength)
            return CKR_BUFFER_TOO_SMALL;
        std::fill_n(static_cast<char *>(attribute->pValue), g_labelLength, 'L');
    }
    attribute->ulValueLen = g_labelLength;
    return CKR_OK;
}

TEST(ServicesLabels, LabelsThatDoNotFitTheBufferAreMissing)
{
    // The module is loaded first, so the application's wrapper and its function list exist to
    // copy.
    ASSERT_TRUE(Frame()->InitializePkcs11Module());
    CK_FUNCTION_LIST functions = *App().m_cryptoki->m_functionList;
    // The copy keeps every other function of the module and replaces only C_GetAttributeValue.
    functions.C_GetAttributeValue = LabelOfLength;
    CCryptoki standIn(&functions);
    // The window uses the application's wrapper.
    CCryptoki *&cryptoki = App().m_cryptoki;
    CCryptoki *real = cryptoki;
    cryptoki = &standIn;
    struct Case {
        CK_ULONG length;
        bool read;
    };
    // A label is read only with 1 to 1023 bytes: 1024 and more are missing, and so are an empty
    // label and CK_UNAVAILABLE_INFORMATION.
    for (const Case c : {Case {1, true}, Case {1023, true}, Case {1024, false}, Case {4096, false},
                         Case {0, false}, Case {CK_UNAVAILABLE_INFORMATION, false}}) {
        SCOPED_TRACE(c.length);
        g_labelLength = c.length;
        std::string label;
        EXPECT_EQ(ServicesState::ReadLabel(Frame(), 1, label), c.read);
        if (c.read) {
            EXPECT_EQ(label, std::string(c.length, 'L'));
        }
    }
    cryptoki = real;
}

} // namespace
