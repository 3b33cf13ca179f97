// The certificate pages beyond the fields of the card: the "Details" dialog of
// each certificate, and the notice of a certificate that expires soon or has
// expired, against virtual cards whose certificates end on days relative to
// the day the tests run.

#include "card_fixture.h"
#include "command_output.h"
#include "gui_harness.h"

#include "app.h"
#include "certificate_details_dialog.h"
#include "eidkd_lang.h"
#include "main_frame.h"
#include "settings_keys.h"

#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Tests the certificate pages of the card window: each certificate's Details dialog, and the
// notice shown when a certificate expires soon or has expired. Dated cards come from a shell
// script that writes certificates ending a given number of days from today. DatedCertificates
// turns those files into JSON profile edits, and InsertDatedCard puts the edited card in a reader.
// Tests share the frame, its system settings and `m_card`, so each one clears the card
// information, the card slot and any settings it wrote before the next read.
const char kIlsaSubject[] =
    "C = KD, CN = Ilsa Dravek, SN = Dravek, GN = Ilsa, serialNumber = 87041200317";
const char kCardCa[] =
    "C = KD, O = Republic of Kaldor, OU = Varnholt Registry Office, CN = Kaldor eID Card CA";
const char kExpired[] = "This certificate has expired.";
const char kExpires[] =
    "This certificate expires in %d days. You can renew it on the Services page.";

// The UTC date `days` from today, "YYYY-MM-DD".
std::string DateFromToday(int days)
{
    // The day count is cast to time_t before multiplying by 86400 seconds, so large counts do not
    // overflow int; a negative count gives a past date, e.g. -1 is yesterday.
    const time_t then = std::time(nullptr) + static_cast<time_t>(days) * 86400;
    struct tm date { };
    gmtime_r(&then, &date);
    // "YYYY-MM-DD" plus its terminator needs 11 bytes, so 16 is enough for four-digit years.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &date);
    return text;
}

// Values come in the order FindAll yields the text controls; the expected lists in these tests are
// written in that order.
std::vector<wxString> Values(wxWindow *dialog)
{
    std::vector<wxString> values;
    for (wxTextCtrl *field : FindAll<wxTextCtrl>(dialog))
        values.push_back(field->GetValue());
    return values;
}

// The notice of a certificate page as shown (its wrapped lines joined), empty
// while it is hidden.
wxString Notice(int page)
{
    // The notice is hidden rather than emptied when it does not apply, so visibility decides the
    // result, not the label.
    wxStaticText *notice = FrameState::Page(Frame(), page).expiryNotice;
    if (!notice->IsShown())
        return wxString();
    wxString text = notice->GetLabel();
    // Wrapping inserts newlines into the label; joining them with spaces lets it compare equal to
    // the single-line format strings.
    text.Replace("\n", " ");
    return text;
}

class CertificatePages : public CardWindowTest
{
protected:
    // The edits of Ilsa Dravek's card whose certificates both end `days`
    // from today (testbed/pki/make-dated-card.sh); empty on failure.
    std::string DatedCertificates(int days)
    {
        // Each day count gets its own directory under the test directory, so the cases do not
        // overwrite each other's certificates.
        const std::string dir = m_dir + "/dated" + std::to_string(days);
        const std::string make = "bash '" + SourceDir() + "/testbed/pki/make-dated-card.sh' '" + dir
                                 + "' " + DateFromToday(days);
        // A nonzero status from the shell, including a failure to start it, yields the empty
        // string that InsertDatedCard asserts against.
        if (std::system(make.c_str()) != 0)
            return std::string();
        // Point the authentication object (token 0, object 0) and the signing object (token 1,
        // object 1) at the generated files.
        return R"({"token.tokens.0.objects.0.file": ")" + dir
               + R"(/auth.der", "token.tokens.1.objects.1.file": ")" + dir + "/sign.der\"}";
    }

    // That card in a reader, read by the (English) window.
    void InsertDatedCard(int days)
    {
        const std::string edits = DatedCertificates(days);
        ASSERT_FALSE(edits.empty());
        InsertCard("token-ilsa", edits);
    }
};

TEST_F(CertificatePages, DetailsOfEachCertificate)
{
    // Without a card there is nothing to show.
    for (int page : {0, 1})
        EXPECT_FALSE(FrameState::Page(Frame(), page).detailsButton->IsEnabled()) << page;

    // Each case gives the expected field values for one page, in dialog order; two fingerprints
    // are appended to it later.
    InsertCard("token-ilsa");
    const std::string pki = SourceDir() + "/testbed/pki/cards/ilsa-dravek/";
    const struct {
        int page;
        std::string der;
        std::vector<wxString> values;
    } cases[] = {
        {0,
         pki + "auth.der",
         {kIlsaSubject, kCardCa, "30:01", "2025-01-01 00:00:00 UTC", "2045-12-31 23:59:59 UTC",
          "Not checked", "RSA, 2048 bits", "Digital Signature, Key Encipherment",
          "TLS Web Client Authentication, E-mail Protection", "(none)"}},
        {1,
         pki + "sign.der",
         {kIlsaSubject, kCardCa, "30:02", "2025-01-01 00:00:00 UTC", "2045-12-31 23:59:59 UTC",
          "Not checked", "RSA, 2048 bits", "Non Repudiation", "(none)", "(none)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        // Select the page first so the Details button being clicked belongs to the visible page.
        CertificateNotebook()->SetSelection(c.page);
        wxButton *details = FindButton(CertificateNotebook()->GetPage(c.page), "Details");
        ASSERT_NE(details, nullptr);
        EXPECT_TRUE(details->IsEnabled());
        std::vector<wxString> values;
        wxString title;
        // The callback copies the fields and title out, then returns wxID_CLOSE as the dialog's
        // result.
        wxTEST_DIALOG(Click(details), ExpectDialog<MyCertificateDetailsDlg>([&](auto *dialog) {
                          values = Values(dialog);
                          title = dialog->GetTitle();
                          return wxID_CLOSE;
                      }));
        EXPECT_EQ(title, "Certificate Details");
        std::vector<wxString> expected = c.values;
        // The last two fields are the SHA-1 and SHA-256 fingerprints of the same DER file the card
        // holds.
        expected.push_back(OpensslFingerprint(c.der, "sha1"));
        expected.push_back(OpensslFingerprint(c.der, "sha256"));
        EXPECT_EQ(values, expected);
    }
    CertificateNotebook()->SetSelection(0);

    // The dialog opens with the focus on its first field; Escape closes it.
    wxTextCtrl *focused = nullptr;
    // A real modal loop is used here because focus and simulated keystrokes need one.
    wxTEST_DIALOG(Click(FindButton(CertificateNotebook()->GetPage(0), "Details")),
                  ExpectRealModal<MyCertificateDetailsDlg>(
                      [&](MyCertificateDetailsDlg *dialog) {
                          // Yielding lets pending focus events settle before the focus is checked.
                          for (int i = 0; i < 10; ++i)
                              wxYield();
                          EXPECT_EQ(wxWindow::FindFocus(), FindAll<wxTextCtrl>(dialog).at(0));
                          focused = FindAll<wxTextCtrl>(dialog).at(0);
                          wxUIActionSimulator keyboard;
                          keyboard.Char(WXK_ESCAPE);
                      },
                      5000));
    // `focused` is set only if the callback actually ran.
    EXPECT_NE(focused, nullptr);

    // The card leaves: the buttons go with it.
    ASSERT_TRUE(m_card->Remove());
    // After removal, UpdateState and ProcessPending make the frame notice the empty reader before
    // the buttons are checked.
    Frame()->UpdateState(false);
    ProcessPending();
    for (int page : {0, 1})
        EXPECT_FALSE(FrameState::Page(Frame(), page).detailsButton->IsEnabled()) << page;
}

TEST_F(CertificatePages, ExpiryNoticeByDaysLeft)
{
    // The cases bracket the default window: -1 has expired, 0 through 60 show the count, and at 61
    // the notice stays hidden.
    const struct {
        int days;
        wxString notice;
    } cases[] = {
        {-1, kExpired},
        {0, wxString::Format(kExpires, 0)},
        {1, wxString::Format(kExpires, 1)},
        {59, wxString::Format(kExpires, 59)},
        {60, wxString::Format(kExpires, 60)},
        {61, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.days);
        InsertDatedCard(c.days);
        for (int page : {0, 1}) {
            EXPECT_EQ(Notice(page), c.notice) << page;
            // The notice follows the validity fields in the reading order.
            const CertificatePage &shown = FrameState::Page(Frame(), page);
            const wxWindowList &children = shown.panel->GetChildren();
            // Order in the panel's child list sets the reading order, so the notice's index must
            // exceed that of the valid-to field.
            EXPECT_GT(children.IndexOf(shown.expiryNotice), children.IndexOf(shown.validTo));
        }
        if (c.days == 59)
            Screenshot("expiry-notice");

        // Gone with the card.
        ASSERT_TRUE(m_card->Remove());
        Frame()->UpdateState(false);
        ProcessPending();
        EXPECT_EQ(Notice(0), "");
        EXPECT_EQ(Notice(1), "");
    }
}

TEST_F(CertificatePages, ExpiryNoticeDaysFromTheSystemSettings)
{
    wxFileConfig *system = FrameState::SystemConfig(Frame());
    // The settings file of the test prefix keeps nothing of this test.
    struct Forget {
        wxFileConfig *config;
        // The destructor removes the Certificates group even when an assertion ends the test
        // early.
        ~Forget() { config->DeleteGroup("Certificates"); }
    } forget {system};
    // A 90-day window makes a card with 61 days left show the notice, which the default window
    // hides.
    system->Write(kExpiryNoticeDaysKey, 90L);
    InsertDatedCard(61);
    EXPECT_EQ(Notice(0), wxString::Format(kExpires, 61));
    // Clearing the information and the slot resets the frame, so the next insert is read from
    // scratch.
    Frame()->ClearInformation(false);
    FrameState::CardSlot(Frame()) = kNoCardSlot;
    EXPECT_EQ(Notice(0), "");

    // With a 10-day window, a card with 11 days left is outside it and shows nothing.
    system->Write(kExpiryNoticeDaysKey, 10L);
    InsertDatedCard(11);
    EXPECT_EQ(Notice(0), "");
}

TEST_F(CertificatePages, ExpiryNoticeInKaldoran)
{
    UseLanguage(LANGUAGE_ID_KALDORAN);
    // The PKCS#11 module is initialized again after the language switch.
    ASSERT_TRUE(Frame()->InitializePkcs11Module());

    const std::string edits = DatedCertificates(59);
    ASSERT_FALSE(edits.empty());
    // The dated card is built here and read by clicking "Card Information", so the read happens in
    // the chosen language.
    m_card.reset(
        new VirtualCard(kTestReader01, DeriveProfile(m_dir, Profile("token-ilsa"), edits)));
    ASSERT_TRUE(m_card->Ready());
    Click(FindButton(MainNotebook()->GetPage(0), _("Card Information")));
    ProcessPending();
    ASSERT_NE(FrameState::CardSlot(Frame()), kNoCardSlot);
    // The expected texts are UTF-8 byte strings compared against utf8_string().
    EXPECT_EQ(Notice(0).utf8_string(),
              "Ova certifika istje\xC4\x8D\xC3\xAB za 59 dan\xC3\xAB. Mo\xC5\xBE"
              "et\xC3\xAB ju "
              "obnovit\xC3\xAB na stranici Servis\xC3\xAB.");
    Screenshot("kd-expiry-notice");
    wxTEST_DIALOG(Click(FindButton(CertificateNotebook()->GetPage(0), _("Details"))),
                  ExpectDialog<MyCertificateDetailsDlg>([&](auto *dialog) {
                      EXPECT_EQ(dialog->GetTitle().utf8_string(), "Detalji certifike");
                      const std::vector<wxString> values = Values(dialog);
                      // Indices 5 to 8 are the status, key and two usage fields, in the order
                      // checked by DetailsOfEachCertificate.
                      EXPECT_EQ(values.at(5).utf8_string(), "Nije provjeren\xC3\xAB");
                      EXPECT_EQ(values.at(6).utf8_string(), "RSA, 2048 bit\xC3\xAB");
                      // The usages in the catalogue's words.
                      EXPECT_EQ(values.at(7).utf8_string(),
                                "Digitaln\xC3\xAB podpis\xC3\xAB, \xC5\xA0ifriranj\xC3\xAB "
                                "klju\xC4\x8D" "a");
                      EXPECT_EQ(values.at(8).utf8_string(),
                                "TLS autentoma web klijenta, Za\xC5\xA1tita e-po\xC5\xA1te");
                      return wxID_CLOSE;
                  }));
    m_card.reset();

    // Reset the frame and return to English so later tests start from the default state.
    Frame()->ClearInformation(false);
    FrameState::CardSlot(Frame()) = kNoCardSlot;
    UseLanguage(LANGUAGE_ID_ENGLISH_US);
}

} // namespace
