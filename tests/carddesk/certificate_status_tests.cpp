// The status row of the certificate details dialog against the testbed's
// OCSP responder (testbed/server/ocsp_responder.py, the real `openssl ocsp`
// and its misbehaving variants) on the port the card certificates name:
// what the row says, the check's log record, and that nothing reaches the
// service before "Check Now" is pressed.

#include "card_fixture.h"
#include "child_process.h"
#include "gui_harness.h"
#include "proxies.h"

#include "app.h"
#include "certificate_details_dialog.h"
#include "main_frame.h"
#include "services_wait.h"
#include "settings_keys.h"

#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <regex.h>

using namespace child_process;

namespace {

// Whether the whole text matches the POSIX extended expression; the groups, if
// asked for, receive the parenthesised parts. (std::regex draws GCC 12's
// maybe-uninitialized warning in the sanitized builds.)
bool Matches(const std::string &text, const std::string &pattern,
             std::vector<std::string> *groups = nullptr)
{
    regex_t expression;
    if (regcomp(&expression, pattern.c_str(), REG_EXTENDED) != 0)
        return false;
    regmatch_t parts[8];
    const bool matched = regexec(&expression, text.c_str(), 8, parts, 0) == 0;
    if (matched && groups != nullptr) {
        groups->clear();
        for (size_t i = 0; i <= expression.re_nsub && i < 8; ++i)
            groups->push_back(parts[i].rm_so < 0
                                  ? std::string()
                                  : text.substr(parts[i].rm_so, parts[i].rm_eo - parts[i].rm_so));
    }
    regfree(&expression);
    return matched;
}

// The port the test PKI's card certificates name in their AIA.
const char kAiaPort[] = "8790";

// testbed/server/ocsp_responder.py in one of its modes; its record lists the
// requests that reached it.
class Responder
{
public:
    Responder(const std::string &dir, const std::string &mode, const std::string &port)
        : m_record(dir + "/ocsp-" + mode + "-" + port + ".jsonl")
    {
        const std::string portFile = dir + "/ocsp-" + mode + "-" + port + ".port";
        m_pid = Spawn({"/usr/bin/python3", SourceDir() + "/testbed/server/ocsp_responder.py",
                       "--mode", mode, "--port", port, "--port-file", portFile, "--record",
                       m_record});
        this->port = AwaitPort(portFile);
    }
    ~Responder() { Stop(m_pid); }
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;

    // The requests received, one JSON line each.
    std::vector<std::string> Requests() const
    {
        std::vector<std::string> lines;
        std::istringstream in(Contents(m_record));
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                lines.push_back(line);
        return lines;
    }

    std::string port; // empty when it did not start

private:
    std::string m_record;
    pid_t m_pid = -1;
};

// Presses Cancel in the wait dialog once it shows.
class CancelTheWait : public wxTimer
{
public:
    CancelTheWait() { Start(20); }
    bool pressed = false;

    void Notify() override
    {
        for (wxWindow *window : wxTopLevelWindows) {
            auto *wait = dynamic_cast<MyServicesWaitDlg *>(window);
            if (wait == nullptr || !wait->IsModal())
                continue;
            Stop();
            pressed = true;
            wxButton *cancel = FindAll<wxButton>(wait).at(0);
            wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
            click.SetEventObject(cancel);
            cancel->ProcessWindowEvent(click);
            return;
        }
    }
};

// The details dialog's status field.
wxTextCtrl *StatusField(wxWindow *dialog)
{
    return FindAll<wxTextCtrl>(dialog).at(5);
}

class CertificateStatusTest : public CardWindowTest
{
protected:
    void TearDown() override
    {
        FrameState::SystemConfig(Frame())->DeleteGroup("Certificates");
        App().m_userConfig->DeleteEntry(kProxyInfoKey, true);
        CardWindowTest::TearDown();
    }

    // The card with `person`'s authentication certificate beside the card CA.
    void InsertPerson(const std::string &person)
    {
        InsertCard("token-ilsa", R"({"token.tokens.0.objects.0.file": ")" + SourceDir()
                                     + "/testbed/pki/cards/" + person + R"(/auth.der"})");
    }

    // Opens the authentication certificate's details, reads the status row,
    // presses "Check Now" (after `beforePress`) and returns the row's text.
    wxString CheckFromDialog(const std::function<void()> &beforePress, wxString &before)
    {
        wxString after;
        CertificateNotebook()->SetSelection(0);
        wxTEST_DIALOG(Click(FindButton(CertificateNotebook()->GetPage(0), "Details")),
                      ExpectRealModal<MyCertificateDetailsDlg>(
                          [&](MyCertificateDetailsDlg *dialog) {
                              before = StatusField(dialog)->GetValue();
                              beforePress();
                              wxButton *check = FindButton(dialog, "Check Now");
                              EXPECT_TRUE(check->IsEnabled());
                              Click(check);
                              after = StatusField(dialog)->GetValue();
                              dialog->EndModal(wxID_CLOSE);
                          },
                          60000));
        return after;
    }
};

TEST_F(CertificateStatusTest, AgainstTheTestResponder)
{
    const std::string good = "^Good \\(checked .+\\)$";
    const struct Case {
        const char *name;
        const char *person;
        const char *mode;    // of the responder on the AIA's port
        bool viaSetting;     // a real responder elsewhere, named by the setting
        bool viaProxy;       // the user's proxy: tinyproxy
        long answerTimeout;  // Certificates/OcspAnswerTimeout, 0: the default
        bool cancel;         // Cancel in the wait dialog
        std::string shown;   // a regular expression
        std::string logged;  // the record's outcome
        bool asked;          // whether a request reached a responder
    } cases[] = {
        {"good", "ilsa-dravek", "real", false, false, 0, false, good, "good", true},
        {"revoked", "toman-reskov", "real", false, false, 0, false,
         "^Revoked on .+ \\(key compromise\\)$", "revoked (key compromise)", true},
        {"unknown", "mira-hollvik", "real", false, false, 0, false,
         "^Unknown to the certification authority$", "unknown", true},
        {"unrelated signer", "ilsa-dravek", "unrelated", false, false, 0, false,
         "^Could not be checked: the answer could not be verified$", "not verified", true},
        {"stale", "ilsa-dravek", "stale", false, false, 0, false,
         "^Could not be checked: the answer could not be verified$", "not verified", true},
        {"wrong nonce", "ilsa-dravek", "wrong-nonce", false, false, 0, false,
         "^Could not be checked: the answer could not be verified$", "not verified", true},
        {"HTTP 500", "ilsa-dravek", "http500", false, false, 0, false,
         "^Could not be checked: the status service answered HTTP 500$", "HTTP 500", true},
        {"silent", "ilsa-dravek", "silent", false, false, 2, false,
         "^Could not be checked: no answer within 2 seconds$", "no answer within 2 s", true},
        {"no AIA, no setting", "vaskoril", "real", false, false, 0, false,
         "^Could not be checked: the certificate names no status service$",
         "no status service", false},
        // The responder the AIA names would answer HTTP 500.
        {"setting over AIA", "ilsa-dravek", "http500", true, false, 0, false, good, "good", true},
        {"through tinyproxy", "toman-reskov", "real", false, true, 0, false,
         "^Revoked on .+ \\(key compromise\\)$", "revoked (key compromise)", true},
        {"Cancel", "ilsa-dravek", "silent", false, false, 0, true,
         "^Could not be checked: cancelled$", "cancelled", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Responder aia(m_dir, c.mode, kAiaPort);
        ASSERT_EQ(aia.port, kAiaPort);
        std::unique_ptr<Responder> relay;
        wxFileConfig *system = FrameState::SystemConfig(Frame());
        system->DeleteGroup("Certificates");
        if (c.viaSetting) {
            relay.reset(new Responder(m_dir, "real", "0"));
            ASSERT_FALSE(relay->port.empty());
            system->Write(kOcspUrlKey, wxString("http://127.0.0.1:" + relay->port + "/"));
        }
        if (c.answerTimeout != 0)
            system->Write(kOcspAnswerTimeoutKey, c.answerTimeout);
        std::unique_ptr<TinyProxy> proxy;
        App().m_userConfig->DeleteEntry(kProxyInfoKey, true);
        if (c.viaProxy) {
            proxy.reset(new TinyProxy(m_dir, "443"));
            ASSERT_FALSE(proxy->port.empty());
            App().m_userConfig->Write(kProxyInfoKey, wxString("127.0.0.1:" + proxy->port));
        }
        InsertPerson(c.person);
        Responder &asked = relay ? *relay : aia;

        LogWatch log;
        std::unique_ptr<CancelTheWait> canceller;
        size_t requestsBeforePress = 99;
        wxString before;
        const auto start = std::chrono::steady_clock::now();
        const wxString shown = CheckFromDialog(
            [&] {
                requestsBeforePress = aia.Requests().size() + (relay ? relay->Requests().size() : 0);
                if (c.cancel)
                    canceller.reset(new CancelTheWait);
            },
            before);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        EXPECT_EQ(before, "Not checked");
        EXPECT_EQ(requestsBeforePress, 0u);
        EXPECT_TRUE(Matches(shown.utf8_string(), c.shown)) << shown;
        const std::vector<std::string> requests = asked.Requests();
        EXPECT_EQ(requests.size(), c.asked ? 1u : 0u);
        if (relay) {
            EXPECT_TRUE(aia.Requests().empty());
        }
        if (c.viaProxy && !requests.empty()) {
            EXPECT_NE(requests[0].find("tinyproxy"), std::string::npos) << requests[0];
        }

        // One record of the check: the service, the outcome, the time.
        const std::string url =
            c.viaSetting ? "http://127.0.0.1:" + relay->port + "/"
                         : (std::string(c.person) == "vaskoril" ? "(no status service)"
                                                                : "http://127.0.0.1:8790/");
        const std::string record = "^Certificate status check at (.*): (.*) \\(([0-9.]+) s\\)$";
        int found = 0;
        for (const std::string &line : log.Records()) {
            std::vector<std::string> parts;
            if (!Matches(line, record, &parts))
                continue;
            ++found;
            EXPECT_EQ(parts[1], url);
            EXPECT_EQ(parts[2], c.logged);
            EXPECT_LE(std::stod(parts[3]), seconds + 0.1);
            // Nothing of the holder.
            EXPECT_EQ(line.find("Dravek"), std::string::npos);
            EXPECT_EQ(line.find("Reskov"), std::string::npos);
        }
        EXPECT_EQ(found, 1) << ::testing::PrintToString(log.Records());

        if (c.answerTimeout != 0) {
            EXPECT_GE(seconds, c.answerTimeout);
        }
        if (c.cancel) {
            EXPECT_TRUE(canceller && canceller->pressed);
            EXPECT_LT(seconds, 10.0);
        }
    }
}

TEST_F(CertificateStatusTest, RevokedNoticeUntilTheCardIsReadAgain)
{
    Responder aia(m_dir, "real", kAiaPort);
    ASSERT_EQ(aia.port, kAiaPort);
    InsertPerson("toman-reskov");
    wxString before;
    CheckFromDialog([] {}, before);
    wxStaticText *notice = FrameState::Page(Frame(), 0).expiryNotice;
    EXPECT_TRUE(notice->IsShown());
    EXPECT_EQ(notice->GetLabel(), "This certificate has been revoked.");
    EXPECT_FALSE(FrameState::Page(Frame(), 1).expiryNotice->IsShown());

    // The support report tells the outcome and the host, nothing more.
    const std::string report = BuildSupportReport(Frame()->GatherSupportReport());
    EXPECT_NE(report.find("[Certificate status]\nChecked in this session: revoked (key "
                          "compromise), status service 127.0.0.1\n"),
              std::string::npos)
        << report;

    InsertPerson("ilsa-dravek");
    EXPECT_FALSE(notice->IsShown());
}

// Without a card CA there is no issuer to ask about: nothing is sent.
TEST_F(CertificateStatusTest, NoIssuerOnTheCard)
{
    Responder aia(m_dir, "real", kAiaPort);
    ASSERT_EQ(aia.port, kAiaPort);
    InsertCard("token-ilsa", R"({"token.tokens.1.objects.0.file": ")" + SourceDir()
                                 + R"(/testbed/pki/cards/ilsa-dravek/sign.der"})");
    wxString before;
    EXPECT_EQ(CheckFromDialog([] {}, before),
              "Could not be checked: the card holds no issuer certificate");
    EXPECT_TRUE(aia.Requests().empty());
}

} // namespace
