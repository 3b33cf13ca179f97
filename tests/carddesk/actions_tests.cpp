// Running the selected services against the services test server and
// virtual cards over the real pcscd: the parameters asked for, the worker
// behind the progress dialog, the resets and APDU lists relayed to the card,
// the boxes shown after the run, and what is left open or closed afterwards.

#include "proxies.h"
#include "services_fixture.h"

#include "action_status.h"
#include "app.h"
#include "carddesk_paths.h"
#include "child_process.h"
#include "eidkd_lang.h"
#include "parameters_dialog.h"
#include "settings_keys.h"

#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <cctype>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char kAppletSelect[] = "00 A4 04 00 10 F3 71 5C 0A 2E 01 08 00 07 00 00 FE 00 00 01 00";
// Answered 61 xx by token-services, its data handed out by GET RESPONSE.
const char kChainedRead[] = "80 CA 9F 7F 00";
const char kGetResponse[] = "00 C0 00 00 0D";
const char kKeyMade[] = "80 50 00 00 08 01 02 03 04 05 06 07 08";
const char kProfileAtr[] =
    "3B FF 96 00 00 81 31 FE 43 80 31 80 65 B0 85 05 00 11 12 0F FF 82 90 00 7D";
const char kSucceeded[] = "The selected services were executed successfully";

// Hex without blanks, in lower case, as the server's record writes it.
std::string Hex(const std::string &text)
{
    std::string hex;
    for (char c : text)
        if (c != ' ')
            hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

std::string Apdu(int id, const std::string &command, const std::string &expect = "90 00")
{
    return R"({"id": )" + std::to_string(id) + R"(, "command": ")" + command + R"(", "expect": ")"
           + expect + R"("})";
}

std::string ApduList(const std::vector<std::string> &apdus, const std::string &more = "")
{
    std::string list;
    for (const std::string &apdu : apdus)
        list += (list.empty() ? "" : ", ") + apdu;
    return R"({"send": "APDU_LIST", "apdus": [)" + list + "]" + more + "}";
}

// A service record of a scenario: sequence number, name, the script's steps
// and, optionally, further keys (parameters, descriptions).
std::string Service(int sequence, const std::vector<std::string> &script,
                    const std::string &more = "")
{
    std::string steps;
    for (const std::string &step : script)
        steps += (steps.empty() ? "" : ", ") + step;
    return R"({"sequence": )" + std::to_string(sequence) + R"(, "names": {"EN": "Service )"
           + std::to_string(sequence) + R"("}, "script": [)" + steps + "]" + more + "}";
}

std::string Scenario(const std::vector<std::string> &services)
{
    std::string list;
    for (const std::string &service : services)
        list += (list.empty() ? "" : ", ") + service;
    return R"({"list_version": 2, "services": [)" + list + "]}";
}

const char kFinished[] = R"({"send": "ACTION_FINISHED"})";
const char kColdReset[] = R"({"send": "MAKE_CARD_RESET", "type": 1})";
const char kWarmReset[] = R"({"send": "MAKE_CARD_RESET", "type": 2})";

// A message box answered as ExpectMessage answers it, after `first` has run.
class ExpectMessageAfter : public ExpectMessage
{
public:
    ExpectMessageAfter(std::vector<ShownMessage> &shown, std::function<void()> first)
        : ExpectMessage(shown),
          m_first(std::move(first))
    {
    }

protected:
    int OnInvoked(wxMessageDialog *dialog) const override
    {
        m_first();
        return ExpectMessage::OnInvoked(dialog);
    }

private:
    std::function<void()> m_first;
};

// What a run showed and left behind.
struct RunSeen {
    std::vector<ShownMessage> dialogBoxes; // shown by the progress dialog
    std::vector<ShownMessage> afterBoxes;  // shown by the window afterwards
    // The commands the card received during the run, GET RESPONSEs
    // included: its log when the first box came, once the worker had ended
    // and before the window's closing steps let the module end its sessions.
    std::vector<std::string> relayed;
    std::string cardLog; // the whole log then, the power events included
    int result = -1;
};

class ActionsTest : public ServicesPageTest
{
protected:
    // The card read and the Services page listed with the server of
    // `scenarios` (the last one plays every later connection).
    void Listed(const std::vector<std::string> &scenarios,
                const std::string &profile = "token-services", const std::string &edits = "")
    {
        ASSERT_NO_FATAL_FAILURE(Insert(profile, edits));
        // One connection per scenario.
        ASSERT_NO_FATAL_FAILURE(
            StartServer(scenarios, {"--connections", std::to_string(scenarios.size())}));
        wxTEST_DIALOG(OpenServices(), TypePin("1234"));
        ASSERT_NE(MyCardDeskFrame::g_sslConnection, nullptr) << m_server->Record();
        m_card->Apdus(); // the card's log from here on
    }

    static std::vector<wxCheckBox *> ServiceBoxes()
    {
        std::vector<wxCheckBox *> shown;
        for (wxCheckBox *box : FindAll<wxCheckBox>(MainNotebook()->GetPage(PAGE_SERVICES)))
            if (box->IsShown())
                shown.push_back(box);
        return shown;
    }

    static void Tick(const std::vector<size_t> &positions)
    {
        const std::vector<wxCheckBox *> boxes = ServiceBoxes();
        for (size_t i = 0; i < boxes.size(); ++i)
            boxes[i]->SetValue(std::find(positions.begin(), positions.end(), i) != positions.end());
    }

    static wxButton *StartButton()
    {
        return FindAll<wxButton>(MainNotebook()->GetPage(PAGE_SERVICES)).at(0);
    }

    // Start pressed, with the run's dialog really modal (`whileShown` runs in
    // its loop); `dialogBoxes` boxes are expected from the progress dialog,
    // then `afterBoxes` from the window.
    RunSeen Run(size_t dialogBoxes, size_t afterBoxes,
                std::function<void(MyActionStatusDlg *)> whileShown = nullptr)
    {
        RunSeen seen;
        VirtualCard *card = m_card.get();
        GTestModalHook hook(__FILE__, __LINE__, "Run");
        ExpectRealModal<MyActionStatusDlg> progress(
            [whileShown](MyActionStatusDlg *dialog) {
                if (whileShown)
                    whileShown(dialog);
            },
            60000);
        hook.AddExpectation(progress);
        std::vector<std::unique_ptr<ExpectMessage>> boxes;
        for (size_t i = 0; i < dialogBoxes + afterBoxes; ++i) {
            std::vector<ShownMessage> &shown = i < dialogBoxes ? seen.dialogBoxes : seen.afterBoxes;
            if (i == 0)
                boxes.emplace_back(new ExpectMessageAfter(shown, [&seen, card] {
                    if (card != nullptr) {
                        seen.cardLog = card->Control("log");
                        seen.relayed = card->Apdus();
                    }
                }));
            else
                boxes.emplace_back(new ExpectMessage(shown));
            hook.AddExpectation(*boxes.back());
        }
        Click(StartButton());
        ProcessPending();
        hook.CheckUnmetExpectations();
        return seen;
    }
};

// --- Whole runs -------------------------------------------------------------------------

TEST_F(ActionsTest, RunsServicesAndRelaysExactlyWhatTheServerSent)
{
    struct Case {
        const char *what;
        std::string edits; // of the card profile
        std::vector<std::string> services;
        std::vector<size_t> ticked;
        std::vector<std::string> relayed; // the commands the card must see
        std::vector<wxString> infoTexts;  // custom messages shown, in order
    };
    const std::string list =
        ApduList({Apdu(1, kAppletSelect), Apdu(2, kChainedRead), Apdu(3, kKeyMade, "01 02 90 00")});
    const Case cases[] = {
        {"one service: cold reset, a list with 61xx chaining",
         "",
         {Service(1, {kColdReset, list, kFinished})},
         {0},
         {kAppletSelect, kChainedRead, kGetResponse, kKeyMade},
         {}},
        {"the same on a T=0 card",
         R"({"atr": "3B 02 14 50", "warm_atr": "3B 02 14 50"})",
         {Service(1, {kColdReset, list, kFinished})},
         {0},
         {kAppletSelect, kChainedRead, kGetResponse, kKeyMade},
         {}},
        {"two services, the first with a message, the second after a warm reset",
         "",
         {Service(1,
                  {ApduList({Apdu(7, kAppletSelect)}),
                   R"({"send": "ACTION_FINISHED", "message": {"EN": "Renewed", "KD": "Obnova"}})"}),
          Service(2, {kWarmReset, ApduList({Apdu(8, kChainedRead)}), kFinished}),
          Service(3, {kFinished})},
         {0, 1},
         {kAppletSelect, kChainedRead, kGetResponse},
         {"Renewed"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Listed({Scenario(c.services)}, "token-services", c.edits));
        Tick(c.ticked);
        LogWatch log;
        const RunSeen seen = Run(c.infoTexts.size(), 1);

        ASSERT_EQ(seen.dialogBoxes.size(), c.infoTexts.size());
        for (size_t i = 0; i < c.infoTexts.size(); ++i) {
            EXPECT_EQ(seen.dialogBoxes[i].caption, "Information");
            EXPECT_EQ(seen.dialogBoxes[i].message, c.infoTexts[i]);
        }
        ASSERT_EQ(seen.afterBoxes.size(), 1u);
        EXPECT_EQ(seen.afterBoxes[0].message, kSucceeded);
        EXPECT_TRUE(Contains(log.Records(), kSucceeded));

        // The card saw what the server sent, in order, and the GET RESPONSEs.
        EXPECT_EQ(seen.relayed, c.relayed);

        // The server: the ticked services only, END_OF_ACTIONS once at the end.
        EXPECT_EQ(m_server->Wait(10), 0);
        const std::string record = m_server->Record();
        EXPECT_EQ(Occurrences(record, "\"type\": \"EXECUTE_ACTION\""), c.ticked.size()) << record;
        EXPECT_EQ(Occurrences(record, "\"type\": \"END_OF_ACTIONS\""), 1u) << record;
        EXPECT_EQ(record.find("\"event\": \"deviation\""), std::string::npos) << record;
        EXPECT_NE(record.find("\"outcome\": \"passed\""), std::string::npos) << record;

        // The card is forgotten and the module unloaded; the next card access
        // loads it again and reads the card.
        EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
        EXPECT_EQ(App().m_cryptoki, nullptr);
        EXPECT_EQ(FrameState::CardSlot(Frame()), kNoCardSlot);
        EXPECT_EQ(MainNotebook()->GetSelection(), PAGE_WELCOME);
        Click(FindButton(MainNotebook()->GetPage(PAGE_WELCOME), "Card Information"));
        ProcessPending();
        EXPECT_NE(App().m_cryptoki, nullptr);
        EXPECT_NE(FrameState::CardSlot(Frame()), kNoCardSlot);
        Frame()->ClearInformation(false);
        m_card.reset();
    }
}

TEST_F(ActionsTest, WholeRunThroughAnHttpProxy)
{
    // Listed and run through a real proxy: both the list and the run's
    // conversation go through the one tunnel, which shows in the proxy's log.
    ASSERT_NO_FATAL_FAILURE(Insert("token-services"));
    ASSERT_NO_FATAL_FAILURE(StartServer({Scenario({Service(
        1, {kColdReset, ApduList({Apdu(1, kAppletSelect), Apdu(2, kChainedRead)}), kFinished})})}));
    TinyProxy proxy(m_dir, m_server->port);
    ASSERT_FALSE(proxy.port.empty());
    App().m_userConfig->Write(kProxyInfoKey, wxString("127.0.0.1:" + proxy.port));
    LogWatch log;
    wxTEST_DIALOG(OpenServices(), TypePin("1234"));
    ASSERT_NE(MyCardDeskFrame::g_sslConnection, nullptr) << m_server->Record();
    m_card->Apdus();
    Tick({0});
    const RunSeen seen = Run(0, 1);
    App().m_userConfig->DeleteEntry(kProxyInfoKey, true);

    ASSERT_EQ(seen.afterBoxes.size(), 1u);
    EXPECT_EQ(seen.afterBoxes[0].message, kSucceeded);
    EXPECT_TRUE(Contains(log.Records(), "Proxy connection succeeded"));
    EXPECT_EQ(seen.relayed, (std::vector<std::string> {kAppletSelect, kChainedRead, kGetResponse}));
    EXPECT_EQ(m_server->Wait(10), 0);
    const std::string record = m_server->Record();
    EXPECT_EQ(Occurrences(record, "\"event\": \"accepted\""), 1u) << record;
    EXPECT_EQ(Occurrences(record, "\"type\": \"END_OF_ACTIONS\""), 1u) << record;
    EXPECT_NE(record.find("\"outcome\": \"passed\""), std::string::npos) << record;
    const std::string proxied = proxy.Log();
    EXPECT_EQ(Occurrences(proxied, "CONNECT 127.0.0.1:" + m_server->port), 1u) << proxied;
}

TEST_F(ActionsTest, ResetsReturnTheNewAnswerToReset)
{
    // token-services answers a warm reset with another last byte.
    ASSERT_NO_FATAL_FAILURE(Listed({Scenario({Service(1, {kColdReset, kWarmReset, kFinished})})}));
    Tick({0});
    const RunSeen seen = Run(0, 1);
    ASSERT_EQ(seen.afterBoxes.size(), 1u);
    EXPECT_EQ(seen.afterBoxes[0].message, kSucceeded);
    EXPECT_TRUE(seen.relayed.empty());
    EXPECT_EQ(m_server->Wait(10), 0);
    const std::string record = m_server->Record();
    const size_t cold = record.find("\"atr\": \"" + Hex(kProfileAtr) + "\"");
    const std::string warmAtr = Hex(kProfileAtr).substr(0, Hex(kProfileAtr).size() - 2) + "7e";
    EXPECT_NE(cold, std::string::npos) << record;
    EXPECT_NE(record.find("\"atr\": \"" + warmAtr + "\"", cold), std::string::npos) << record;
    // The card's log: a power cycle, then a reset.
    const std::string &log = seen.cardLog;
    EXPECT_NE(log.find("power_off"), std::string::npos) << log;
    EXPECT_NE(log.find("\"reset\"", log.find("power_off")), std::string::npos) << log;
}

TEST_F(ActionsTest, ListWithoutApdusLeavesTheCardAlone)
{
    // Nothing to send and no APDU to name: the answer names APDU 0 with an
    // empty answer, and the service goes on.
    ASSERT_NO_FATAL_FAILURE(Listed({Scenario(
        {Service(1, {R"({"send": "APDU_LIST", "apdus": [], "outcome": "any"})", kFinished})})}));
    Tick({0});
    const RunSeen seen = Run(0, 1);
    ASSERT_EQ(seen.afterBoxes.size(), 1u);
    EXPECT_EQ(seen.afterBoxes[0].message, kSucceeded);
    EXPECT_TRUE(seen.relayed.empty());
    // The server takes an answer that names no APDU of its list for its one
    // deviation.
    EXPECT_EQ(m_server->Wait(10), 1);
    const std::string record = m_server->Record();
    EXPECT_NE(record.find("\"apdu_id\": 0, \"response_length\": 0"), std::string::npos) << record;
    EXPECT_EQ(Occurrences(record, "\"event\": \"deviation\""), 1u) << record;
    EXPECT_NE(record.find("\"detail\": \"APDU_LIST_RESULT names unknown APDU identifier 0\""),
              std::string::npos)
        << record;
}

// --- Parameters --------------------------------------------------------------------------

TEST_F(ActionsTest, ParametersAreAskedSentAndWiped)
{
    const std::string parameter =
        R"(, "parameters": [{"name": "PHONE", "labels": {"EN": "Phone"}, "value": "0601234567"}])";
    ASSERT_NO_FATAL_FAILURE(Listed(
        {Scenario({Service(1, {kFinished}, parameter), Service(2, {kFinished}, parameter)})}));

    // The second dialog cancelled: nothing is sent, the first value is wiped.
    Tick({0, 1});
    int dialogs = 0;
    wxTEST_DIALOG(Click(StartButton()), ExpectDialog<MyParametersDlg>([&](MyParametersDlg *dialog) {
                      ++dialogs;
                      FindAll<wxTextCtrl>(dialog).at(0)->SetValue("0601234567");
                      wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
                      dialog->FindWindow(wxID_OK)->ProcessWindowEvent(ok);
                      return wxID_OK;
                  }),
                  ExpectDialog<MyParametersDlg>([&](MyParametersDlg *) {
                      ++dialogs;
                      return wxID_CANCEL;
                  }));
    EXPECT_EQ(dialogs, 2);
    EXPECT_TRUE(ServicesState::Services(Frame()).at(0).m_parameters.at(0).m_value.empty());
    EXPECT_EQ(m_server->Record().find("EXECUTE_ACTION"), std::string::npos);
    EXPECT_NE(MyCardDeskFrame::g_sslConnection, nullptr);

    // One service with its value: the server checks it; the log never has it.
    Tick({0});
    LogWatch log;
    RunSeen seen;
    {
        GTestModalHook hook(__FILE__, __LINE__, "parameters");
        ExpectDialog<MyParametersDlg> fill([](MyParametersDlg *dialog) {
            FindAll<wxTextCtrl>(dialog).at(0)->SetValue("0601234567");
            wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
            dialog->FindWindow(wxID_OK)->ProcessWindowEvent(ok);
            return wxID_OK;
        });
        ExpectRealModal<MyActionStatusDlg> progress;
        ExpectMessage success(seen.afterBoxes);
        hook.AddExpectation(fill);
        hook.AddExpectation(progress);
        hook.AddExpectation(success);
        Click(StartButton());
        ProcessPending();
        hook.CheckUnmetExpectations();
    }
    ASSERT_EQ(seen.afterBoxes.size(), 1u);
    EXPECT_EQ(seen.afterBoxes[0].message, kSucceeded);
    EXPECT_EQ(m_server->Wait(10), 0);
    const std::string record = m_server->Record();
    EXPECT_NE(record.find("\"value\": \"0601234567\""), std::string::npos) << record;
    EXPECT_EQ(record.find("\"event\": \"deviation\""), std::string::npos) << record;
    // The log has the request that carried the value (16 + 40 + 18 bytes:
    // #PHONE#0601234567#), never the value.
    const std::vector<std::string> records = log.Records();
    ASSERT_TRUE(Contains(records, "Writing SSL socket with 74 bytes."))
        << ::testing::PrintToString(records);
    ASSERT_TRUE(Contains(records, "Action Service 1 finished!"));
    for (const std::string &line : records)
        EXPECT_EQ(line.find("0601234567"), std::string::npos) << line;
}

TEST_F(ActionsTest, RunInKaldoran)
{
    App().m_userConfig->Write(kLanguageKey, LANGUAGE_ID_KALDORAN);
    App().InitLanguages();
    App().CreateGUI(wxDefaultPosition);
    ProcessPending();
    const std::string service =
        R"({"sequence": 1, "names": {"EN": "Renew", "KD": "Obnova"},
            "descriptions": {"EN": "See https://www.eid.gov.kd/renew.", "KD": "Glej https://www.eid.gov.kd/obnova."},
            "parameters": [{"name": "PHONE", "labels": {"EN": "Phone", "KD": "Telefon"}, "value": "0601234567"}],
            "script": [{"wait": 1.0}, {"send": "ACTION_FINISHED", "message": {"EN": "Renewed", "KD": "Obnovljeno"}}]})";
    wxString title, label, link;
    RunSeen seen;
    {
        ASSERT_NO_FATAL_FAILURE(StartServer({Scenario({service})}));
        m_card.reset(new VirtualCard(kTestReader01, Profile("token-services")));
        ASSERT_TRUE(m_card->Ready());
        Click(FindButton(MainNotebook()->GetPage(PAGE_WELCOME), _("Card Information")));
        ProcessPending();
        wxTEST_DIALOG(OpenServices(), TypePin("1234"));
        ASSERT_NE(MyCardDeskFrame::g_sslConnection, nullptr);
        Tick({0});
        GTestModalHook hook(__FILE__, __LINE__, "Kaldoran");
        ExpectRealModal<MyParametersDlg> parameters([&](MyParametersDlg *dialog) {
            title = dialog->GetTitle();
            label = FindAll<wxStaticText>(dialog).at(0)->GetLabel();
            link = FindAll<wxHyperlinkCtrl>(dialog).at(0)->GetURL();
            FindAll<wxTextCtrl>(dialog).at(0)->SetValue("0601234567");
            Screenshot("kd-parameters");
            wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
            ok.SetEventObject(dialog->FindWindow(wxID_OK));
            dialog->FindWindow(wxID_OK)->ProcessWindowEvent(ok);
        });
        ExpectRealModal<MyActionStatusDlg> progress([](MyActionStatusDlg *) {
            ProcessPending();
            Screenshot("kd-running");
        });
        ExpectMessage message(seen.dialogBoxes), success(seen.afterBoxes);
        hook.AddExpectation(parameters);
        hook.AddExpectation(progress);
        hook.AddExpectation(message);
        hook.AddExpectation(success);
        Click(StartButton());
        ProcessPending();
        hook.CheckUnmetExpectations();
    }
    App().m_userConfig->Write(kLanguageKey, LANGUAGE_ID_ENGLISH_US);
    App().InitLanguages();
    App().CreateGUI(wxDefaultPosition);
    ProcessPending();
    // The server's texts in Kaldoran, and the program's own.
    EXPECT_EQ(title, wxString::FromUTF8("Parametrë Obnova"));
    EXPECT_EQ(label, "Telefon : ");
    EXPECT_EQ(link, "https://www.eid.gov.kd/obnova");
    ASSERT_EQ(seen.dialogBoxes.size(), 1u);
    EXPECT_EQ(seen.dialogBoxes[0].message, "Obnovljeno");
    ASSERT_EQ(seen.afterBoxes.size(), 1u);
    EXPECT_EQ(seen.afterBoxes[0].message,
              wxString::FromUTF8("Izbrane servisë su uspješno izvedenë"));
    EXPECT_EQ(m_server->Wait(10), 0);
    EXPECT_NE(m_server->Record().find("\"value\": \"0601234567\""), std::string::npos);
}

// --- Failures ---------------------------------------------------------------------------

TEST_F(ActionsTest, FailuresTheServerEndsKeepTheConnection)
{
    struct Case {
        const char *what;
        std::vector<std::string> services;
        std::vector<size_t> ticked;
        std::vector<wxString> boxes;           // information texts, then the error
        std::vector<std::string> relayed = {}; // the commands the card received
        std::string edits = "";                // of the card profile
    };
    const std::string refused =
        ApduList({Apdu(1, kAppletSelect), Apdu(2, "80 CA 9F 7E 00"), Apdu(3, kKeyMade)},
                 R"(, "outcome": "failed", "expect_result": {"id": 2, "response": "6D 00"},
                    "on_failed": [{"send": "ERROR_MESSAGE", "code": 17, "text": {"EN": "Card blocked"}}])");
    // A card that answers this command 61 07, and each GET RESPONSE for those
    // seven bytes 61 07 again: ten GET RESPONSEs, then the check fails.
    const char kEndlessChain[] = "80 CA 9F 7C 00";
    const char kGetSeven[] = "00 C0 00 00 07";
    const std::string endless =
        R"({"apdu_table.3": {"command": "80 CA 9F 7C 00", "response": "61 07"},
            "apdu_table.4": {"command": "00 C0 00 00 07", "response": "61 07"}})";
    const std::string chained =
        ApduList({Apdu(1, kEndlessChain), Apdu(2, kKeyMade)},
                 R"(, "outcome": "failed", "expect_result": {"id": 1, "response": "61 07"},
           "on_failed": [{"send": "ERROR_MESSAGE", "code": 5, "text": "Chained too long"}])");
    std::vector<std::string> tenGetResponses(11, kGetSeven);
    tenGetResponses[0] = kEndlessChain;
    const Case cases[] = {
        // The APDU after the one that failed never reaches the card.
        {"a failed check reported, then ERROR_MESSAGE",
         {Service(1, {refused})},
         {0},
         {"Error 17 received from server :\n\"Card blocked\""},
         {kAppletSelect, "80 CA 9F 7E 00"}},
        {"the cap of ten GET RESPONSEs",
         {Service(1, {chained})},
         {0},
         {"Error 5 received from server :\n\"Chained too long\""},
         tenGetResponses,
         endless},
        {"an ACTION_FINISHED of 37 bytes",
         {Service(1,
                  {R"({"send": "ACTION_FINISHED", "payload": ")" + std::string(74, '0') + "\"}"})},
         {0},
         {"Error : Action finished message should be 36 bytes long"}},
        {"an ACTION_FINISHED of another service's number",
         {Service(1, {R"({"send": "ACTION_FINISHED", "sequence": 9})"})},
         {0},
         {"Error : invalid sequence number found in Action finished message (found 9 instead of "
          "1)"}},
        {"an ACTION_FINISHED of another identifier",
         {Service(1, {R"({"send": "ACTION_FINISHED", "id": "KD-SERVICE-9"})"})},
         {0},
         {"Error : mismatch between expected unique identifier expected and the one found in "
          "Action finished message"}},
        {"an ACTION_FINISHED whose message is longer than its payload",
         {Service(1, {R"({"send": "ACTION_FINISHED", "message": "Done", "message_length": 5})"})},
         {0},
         {"Error : custom message length value is larger than expectedt size in Action finished "
          "message"}},
        {"an ERROR_MESSAGE that does not decode",
         {Service(1,
                  {R"({"send": "ERROR_MESSAGE", "code": 4, "text": "Short", "text_length": 40})"})},
         {0},
         {"Failed to parse the ERROR_MESSAGE sent by server"}},
        {"the first finishes with a message, the second fails",
         {Service(1, {R"({"send": "ACTION_FINISHED", "message": "Done"})"}),
          Service(2, {R"({"send": "ERROR_MESSAGE", "code": 3, "text": "No"})"})},
         {0, 1},
         {"Done", "Error 3 received from server :\n\"No\""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Listed({Scenario(c.services)}, "token-services", c.edits));
        Tick(c.ticked);
        LogWatch log;
        const RunSeen seen = Run(c.boxes.size(), 0);
        ASSERT_EQ(seen.dialogBoxes.size(), c.boxes.size());
        for (size_t i = 0; i < c.boxes.size(); ++i)
            EXPECT_EQ(seen.dialogBoxes[i].message, c.boxes[i]);
        EXPECT_EQ(seen.dialogBoxes.back().caption, "Error");
        // The error is logged as shown, on one line.
        wxString logged = c.boxes.back();
        logged.Replace(":\n", ":");
        EXPECT_TRUE(Contains(log.Records(), logged.ToStdString())) << logged;
        EXPECT_TRUE(seen.afterBoxes.empty());
        EXPECT_EQ(seen.relayed, c.relayed);
        // The run failed; the connection and the page stay as they were.
        EXPECT_NE(MyCardDeskFrame::g_sslConnection, nullptr);
        EXPECT_EQ(MainNotebook()->GetSelection(), PAGE_SERVICES);
        EXPECT_EQ(ServiceBoxes().size(), c.services.size());
        EXPECT_NE(App().m_cryptoki, nullptr);
        Frame()->ClearInformation(false);
        // Nor later: the module's commands only.
        EXPECT_FALSE(Contains(m_card->Apdus(), kKeyMade));
        EXPECT_EQ(m_server->Wait(10), 0);
        const std::string record = m_server->Record();
        EXPECT_EQ(record.find("END_OF_ACTIONS"), std::string::npos) << record;
        EXPECT_EQ(record.find("\"event\": \"deviation\""), std::string::npos) << record;
        m_card.reset();
    }
}

TEST_F(ActionsTest, FailuresOutOfStepCloseTheConnection)
{
    struct Case {
        const char *what;
        std::vector<std::string> script;
        // The card taken out at that APDU; 0 never; -1 before Start; -2 while
        // the server waits before it asks for a reset.
        int removeAfter;
        wxString box;       // the error box, a prefix when it ends with "0x"
        const char *logged; // the log record of the failure, nullptr: not checked
        // The reply the server then waited for in vain, its one deviation;
        // nullptr: it waited for none.
        const char *awaited = nullptr;
        std::vector<std::string> relayed = {}; // the card's commands, when it stays
        std::string edits = "";                // of the card profile
        const char *failedCommand = nullptr;   // as the log names it
    };
    const std::string secretData = "80 20 00 81 08 31 32 33 34 35 36 37 38";
    // A card that answers one byte, no status word.
    const char kHalfAnswer[] = "80 CA 9F 7B 00";
    const std::string halfAnswer =
        R"({"apdu_table.3": {"command": "80 CA 9F 7B 00", "response": "90", "no_status_word": true}})";
    const Case cases[] = {
        {"an HTTP 429 in the middle of a run",
         {R"({"http": 429})"},
         0,
         "Server is overloaded. Please try again after some time",
         "HTTP 429 received from server: HTTP/1.1 429 Too Many Requests"},
        {"the server closing abruptly",
         {R"({"close": "abrupt"})"},
         0,
         "SSL communication error occurred with server",
         nullptr},
        {"bytes that are no message",
         {R"({"raw": "00 00 00 01 00 00 00 20 00 00 00 08"})"},
         0,
         "Failed to decode server message",
         "Failed to decode server message"},
        {"a MAKE_CARD_RESET of 5 bytes",
         {R"({"send": "MAKE_CARD_RESET", "payload": "0000000100"})"},
         0,
         "Unexpected data size found in MAKE_CARD_RESET message (found 5 instead of 4)",
         "Unexpected data size found in MAKE_CARD_RESET message (found 5 instead of 4)",
         "CARD_RESET_RESULT"},
        {"a reset of type 3",
         {R"({"send": "MAKE_CARD_RESET", "type": 3})"},
         0,
         "Unexpected value for Reset Type found (found 3 instead of 1 or 2)",
         "Unexpected value for Reset Type found (found 3 instead of 1 or 2)",
         "CARD_RESET_RESULT"},
        {"an unexpected command",
         {R"({"send": "ACTION_LIST"})"},
         0,
         "Unexpected command ID found in response (found 2)",
         "Unexpected command ID found in response (found 2))"},
        // Nothing goes to the server after a PC/SC error.
        {"an answer without a status word",
         {ApduList({Apdu(1, kAppletSelect), Apdu(2, kHalfAnswer), Apdu(3, kKeyMade)}), kFinished},
         0,
         "PC/SC error 0x80100016 returned while sending APDU",
         "APDU sending stopped because a PC/SC error 0x80100016 was returned while sending APDU",
         "APDU_LIST_RESULT",
         {kAppletSelect, kHalfAnswer},
         halfAnswer,
         "while sending APDU 80 CA 9F 7B 00"},
        {"the card removed before Start",
         {kColdReset, kFinished},
         -1,
         "PC/SC Error 0x",
         nullptr,
         "CARD_RESET_RESULT"},
        {"the card removed when a reset is asked for",
         {R"({"wait": 2.5})", kColdReset, kFinished},
         -2,
         "PC/SC Error 0x",
         nullptr,
         "CARD_RESET_RESULT"},
        // A failed APDU is logged by its header only.
        {"the card removed in the middle of a list",
         {ApduList({Apdu(1, kAppletSelect), Apdu(2, secretData), Apdu(3, kKeyMade)}), kFinished},
         2,
         "PC/SC error 0x",
         nullptr,
         "APDU_LIST_RESULT",
         {},
         "",
         "while sending APDU 80 20 00 81 08"},
        {"the card removed at the second service",
         {ApduList({Apdu(1, kAppletSelect)}), kFinished},
         2,
         "PC/SC error 0x",
         nullptr,
         "APDU_LIST_RESULT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bool second = std::string(c.what).find("second") != std::string::npos;
        std::vector<std::string> services = {Service(1, c.script)};
        if (second)
            services.push_back(Service(2, {ApduList({Apdu(5, kAppletSelect)}), kFinished}));
        // The next visit gets a working list.
        ASSERT_NO_FATAL_FAILURE(Listed({Scenario(services), Scenario({Service(1, {kFinished})})},
                                       "token-services", c.edits));
        Tick(second ? std::vector<size_t> {0, 1} : std::vector<size_t> {0});
        if (c.removeAfter == -1) {
            ASSERT_TRUE(m_card->Remove());
        } else if (c.removeAfter > 0) {
            ASSERT_TRUE(m_card->RemoveAfter(c.removeAfter));
        }
        LogWatch log;
        VirtualCard *card = m_card.get();
        const RunSeen seen = Run(1, 0, [&c, card](MyActionStatusDlg *) {
            if (c.removeAfter == -2) {
                EXPECT_TRUE(card->Remove());
            }
        });
        ASSERT_EQ(seen.dialogBoxes.size(), 1u);
        EXPECT_EQ(seen.dialogBoxes[0].caption, "Error");
        if (c.box.EndsWith("0x")) {
            EXPECT_TRUE(seen.dialogBoxes[0].message.StartsWith(c.box))
                << seen.dialogBoxes[0].message;
        } else {
            EXPECT_EQ(seen.dialogBoxes[0].message, c.box);
        }
        EXPECT_TRUE(seen.afterBoxes.empty());
        if (c.removeAfter == 0) {
            EXPECT_EQ(seen.relayed, c.relayed);
        }
        const std::vector<std::string> records = log.Records();
        if (c.logged != nullptr) {
            EXPECT_TRUE(Contains(records, c.logged)) << c.logged;
        }
        if (c.failedCommand != nullptr) {
            EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&c](const std::string &line) {
                return line.rfind("PC/SC error 0x", 0) == 0
                       && line.find(c.failedCommand) != std::string::npos;
            })) << c.failedCommand;
        }
        for (const std::string &line : records)
            EXPECT_EQ(line.find("31 32 33 34"), std::string::npos) << line;

        // The connection is closed and the page reset; the next visit
        // connects again.
        EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
        EXPECT_EQ(MainNotebook()->GetSelection(), PAGE_WELCOME);
        EXPECT_TRUE(ServiceBoxes().empty());
        if (c.removeAfter != 0) {
            ASSERT_TRUE(m_card->Insert());
            Click(FindButton(MainNotebook()->GetPage(PAGE_WELCOME), "Card Information"));
            ProcessPending();
        }
        wxTEST_DIALOG(OpenServices(), TypePin("1234"));
        EXPECT_NE(MyCardDeskFrame::g_sslConnection, nullptr);
        EXPECT_EQ(ServiceBoxes().size(), 1u);
        EXPECT_NE(m_server->Record().find("\"conn\": 1"), std::string::npos);
        Frame()->ClearInformation(false);
        EXPECT_FALSE(Contains(m_card->Apdus(), kKeyMade));

        // The server waited in vain for what the client never sent.
        EXPECT_EQ(m_server->Wait(10), c.awaited != nullptr ? 1 : 0);
        const std::string record = m_server->Record();
        EXPECT_EQ(Occurrences(record, "\"event\": \"deviation\""), c.awaited != nullptr ? 1u : 0u)
            << record;
        if (c.awaited != nullptr) {
            EXPECT_NE(record.find(std::string("\"detail\": \"connection ended while waiting for ")
                                  + c.awaited + "\""),
                      std::string::npos)
                << record;
        }
        m_card.reset();
    }
}

// Another program holds the card in a transaction of its own: the run waits
// for the card only as long as the build's bound (shortened for the tests),
// then ends as on a PC/SC error without a command reaching the card. Once
// the other program lets go, the card serves the next run: the wait left no
// transaction and no connection behind.
TEST_F(ActionsTest, CardHeldByAnotherProgramEndsTheRunAfterTheWait)
{
    ASSERT_NO_FATAL_FAILURE(Listed(
        {Scenario({Service(1, {ApduList({Apdu(1, kAppletSelect), Apdu(2, kKeyMade)}), kFinished})}),
         Scenario({Service(1, {ApduList({Apdu(3, kAppletSelect)}), kFinished})})}));
    Tick({0});
    const std::string ready = m_dir + "/held";
    pid_t holder = child_process::Spawn({"/usr/bin/python3", SourceDir() + "/tests/carddesk/hold_card.py",
                                         kTestReader01.name, ready});
    for (int i = 0; i < 200 && access(ready.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "the card is not held";

    LogWatch log;
    const double bound = g_cardTransactionWaitMs / 1000.0;
    const auto started = std::chrono::steady_clock::now();
    // The other program lets go a while after the bound, whatever the window
    // does meanwhile (ending the module's sessions may need the card too).
    const pid_t holderPid = holder;
    std::thread release([holderPid, bound] {
        std::this_thread::sleep_for(std::chrono::duration<double>(bound + 1.5));
        kill(holderPid, SIGTERM);
    });
    const RunSeen seen = Run(1, 0);
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    release.join();
    EXPECT_EQ(child_process::AwaitExit(holder, 10), 0);

    EXPECT_GE(waited, bound);
    EXPECT_LT(waited, bound + 15);
    ASSERT_EQ(seen.dialogBoxes.size(), 1u);
    EXPECT_EQ(seen.dialogBoxes[0].caption, "Error");
    EXPECT_EQ(seen.dialogBoxes[0].message, "PC/SC error 0x8010000A returned while sending APDU");
    EXPECT_TRUE(seen.relayed.empty()) << seen.relayed.size();
    const std::vector<std::string> records = log.Records();
    EXPECT_TRUE(Contains(records, "The card stayed reserved by another program for "
                                      + std::to_string(g_cardTransactionWaitMs / 1000)
                                      + " seconds: no transaction began"));
    EXPECT_TRUE(Contains(records, "APDU sending stopped because a PC/SC error 0x8010000A was "
                                  "returned while sending APDU"));
    EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
    EXPECT_EQ(MainNotebook()->GetSelection(), PAGE_WELCOME);
    // The next run gets the card.
    wxTEST_DIALOG(OpenServices(), TypePin("1234"));
    ASSERT_NE(MyCardDeskFrame::g_sslConnection, nullptr);
    m_card->Apdus();
    Tick({0});
    const RunSeen next = Run(0, 1);
    ASSERT_EQ(next.afterBoxes.size(), 1u);
    EXPECT_EQ(next.afterBoxes[0].message, kSucceeded);
    EXPECT_EQ(next.relayed, std::vector<std::string>({kAppletSelect}));
    // The server waited in vain for the first run's answer, and only then.
    EXPECT_EQ(m_server->Wait(10), 1);
    EXPECT_NE(m_server->Record().find(
                  "\"detail\": \"connection ended while waiting for APDU_LIST_RESULT\""),
              std::string::npos)
        << m_server->Record();
    Frame()->ClearInformation(false);
    m_card.reset();
}

TEST_F(ActionsTest, SlotInformationErrorEndsTheConnection)
{
    // The card's slot cannot be read when Start is pressed: nothing is run,
    // the connection and the login end, and the Welcome page is shown.
    ASSERT_NO_FATAL_FAILURE(
        Listed({Scenario({Service(1, {kFinished})})}, "token-services",
               R"({"token.failures": {"C_GetSlotInfo": {"rv": "CKR_DEVICE_ERROR", "times": 1,
                                                          "armed": false}}})"));
    ASSERT_NE(m_card->Control("arm C_GetSlotInfo").find("\"ok\": true"), std::string::npos);
    Tick({0});
    std::vector<ShownMessage> shown;
    wxTEST_DIALOG(Click(StartButton()), ExpectMessage(shown));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "Error");
    EXPECT_EQ(shown[0].message, "Error CKR_DEVICE_ERROR occured while getting slot information");
    EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
    EXPECT_EQ(ServicesState::Session(Frame()), 0u);
    EXPECT_EQ(MainNotebook()->GetSelection(), PAGE_WELCOME);
    EXPECT_TRUE(ServiceBoxes().empty());
    EXPECT_TRUE(NobodyLoggedInOn(FrameState::AuthSlot(Frame())));
    EXPECT_EQ(m_server->Wait(10), 0);
    const std::string record = m_server->Record();
    EXPECT_EQ(record.find("EXECUTE_ACTION"), std::string::npos) << record;
    EXPECT_EQ(record.find("\"event\": \"deviation\""), std::string::npos) << record;
}

// --- The start button and the progress dialog -------------------------------------------

TEST_F(ActionsTest, NothingTickedSendsNothing)
{
    ASSERT_NO_FATAL_FAILURE(Listed({Scenario({Service(1, {kFinished})})}));
    Tick({});
    std::vector<ShownMessage> shown;
    wxTEST_DIALOG(Click(StartButton()), ExpectMessage(shown));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "Warning");
    EXPECT_EQ(shown[0].message, "Please select the service(s) you want to perform.");
    EXPECT_EQ(m_server->Record().find("EXECUTE_ACTION"), std::string::npos);
}

TEST_F(ActionsTest, ProgressDialogStaysUntilTheRunEnds)
{
    ASSERT_NO_FATAL_FAILURE(Listed({Scenario({Service(1, {R"({"wait": 1.5})", kFinished})})}));
    Tick({0});
    bool stayed = false;
    const RunSeen seen = Run(0, 1, [&stayed](MyActionStatusDlg *dialog) {
        Screenshot("services-running");
        // The close box and Escape are refused; a message of an unknown
        // type is kept but never shown.
        wxCloseEvent close(wxEVT_CLOSE_WINDOW, dialog->GetId());
        close.SetEventObject(dialog);
        close.SetCanVeto(true);
        dialog->ProcessWindowEvent(close);
        wxKeyEvent escape(wxEVT_CHAR_HOOK);
        escape.m_keyCode = WXK_ESCAPE;
        escape.SetEventObject(dialog);
        dialog->ProcessWindowEvent(escape);
        wxCommandEvent *unknown = new wxCommandEvent(wxEVT_MESSAGE_EVENT, 7);
        unknown->SetString("not shown");
        dialog->GetEventHandler()->QueueEvent(unknown);
        ProcessPending();
        stayed = dialog->IsModal() && dialog->IsShown();
    });
    EXPECT_TRUE(stayed);
    ASSERT_EQ(seen.afterBoxes.size(), 1u);
    EXPECT_EQ(seen.afterBoxes[0].message, kSucceeded);
}

TEST_F(ActionsTest, AmbiguousReaderIsRefused)
{
    // The card is read and connected while it is alone in the readers whose
    // names share the 64 bytes of the slot description; then another card
    // comes into the other one, and the card's reader is no longer known.
    VirtualCard first(kLongReader00, Profile("token-services"));
    ASSERT_TRUE(first.Ready());
    ASSERT_NO_FATAL_FAILURE(StartServer({Scenario({Service(1, {kColdReset, kFinished})})}));
    Click(FindButton(MainNotebook()->GetPage(PAGE_WELCOME), "Card Information"));
    ProcessPending();
    ASSERT_NE(FrameState::CardSlot(Frame()), kNoCardSlot);
    wxTEST_DIALOG(OpenServices(), TypePin("1234"));
    ASSERT_NE(MyCardDeskFrame::g_sslConnection, nullptr);
    VirtualCard other(kLongReader01, Profile("token-ilsa"));
    ASSERT_TRUE(other.Ready());
    Tick({0});
    first.Apdus();
    other.Apdus();
    std::vector<ShownMessage> shown;
    wxTEST_DIALOG(Click(StartButton()), ExpectMessage(shown));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "Error");
    EXPECT_NE(shown[0].message.Find("the reader of your card is not known"), wxNOT_FOUND);
    EXPECT_EQ(m_server->Record().find("EXECUTE_ACTION"), std::string::npos);
    EXPECT_TRUE(first.Apdus().empty());
    EXPECT_TRUE(other.Apdus().empty());
    Frame()->ClearInformation(false);
}

} // namespace
