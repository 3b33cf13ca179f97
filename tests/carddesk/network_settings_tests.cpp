// Settings > Network: what the dialog shows of the stored proxy, and what its
// two choices write to the user's settings.

#include "gui_harness.h"

#include "app.h"
#include "eidkd_lang.h"
#include "network_settings_dialog.h"
#include "settings_keys.h"

#include <wx/checkbox.h>
#include <wx/fileconf.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

#include <functional>
#include <string>

namespace {

// Lets the tests reach the frame's m_systemConfig: the member is named through this derived type,
// which yields a pointer to the base's member that works on any frame. The function returns a
// reference, so a test can write to the system-wide settings or delete from them.
struct NetworkState : MyCardDeskFrame {
    static wxFileConfig *&SystemConfig(MyCardDeskFrame *f)
    {
        return f->*(&NetworkState::m_systemConfig);
    }
};

// What the dialog showed when it opened.
struct Shown {
    // Whether the first check box ("No proxy") was ticked; `manual` is the second box.
    bool noProxy = false;
    bool manual = false;
    // Whether the server field (the first text field) was enabled; the port is the second field.
    bool fieldsEnabled = false;
    wxString server, port;
};

// Opens the dialog; `answer` acts on it (after what it shows is taken) and
// gives its result.
Shown OpenNetworkSettings(std::function<int(MyNetworkSettingsDlg *)> answer)
{
    Shown shown;
    // ChooseMenu opens the dialog modally. The lambda records what it shows before `answer`
    // changes anything, and the lambda's return value becomes the dialog's modal result.
    wxTEST_DIALOG(ChooseMenu(ID_MENU_NETWORK),
                  ExpectDialog<MyNetworkSettingsDlg>([&](MyNetworkSettingsDlg *dialog) {
                      const auto boxes = FindAll<wxCheckBox>(dialog);
                      const auto fields = FindAll<wxTextCtrl>(dialog);
                      shown.noProxy = boxes.at(0)->GetValue();
                      shown.manual = boxes.at(1)->GetValue();
                      shown.fieldsEnabled = fields.at(0)->IsEnabled();
                      shown.server = fields.at(0)->GetValue();
                      shown.port = fields.at(1)->GetValue();
                      return answer(dialog);
                  }));
    return shown;
}

// SetValue alone sends no check-box event, so one is built and processed as well. That lets the
// dialog's own handler untick the other box and enable or disable the fields, as a real click
// would.
void ClickBox(MyNetworkSettingsDlg *dialog, int index, bool value)
{
    wxCheckBox *box = FindAll<wxCheckBox>(dialog).at(index);
    box->SetValue(value);
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetEventObject(box);
    event.SetInt(value ? 1 : 0);
    box->ProcessWindowEvent(event);
}

// OK pressed: wxID_OK when the dialog let the press go on to end it,
// wxID_CANCEL when it kept itself open.
int PressOk(MyNetworkSettingsDlg *dialog)
{
    // The press goes to the OK button itself. `seen`, bound on the dialog, is reached only if the
    // event propagates that far, and its Skip lets later handlers still end the dialog.
    bool passedOn = false;
    auto seen = [&passedOn](wxCommandEvent &event) {
        passedOn = true;
        event.Skip();
    };
    dialog->Bind(wxEVT_BUTTON, seen, wxID_OK);
    wxWindow *ok = dialog->FindWindow(wxID_OK);
    wxCommandEvent event(wxEVT_BUTTON, wxID_OK);
    event.SetEventObject(ok);
    ok->ProcessWindowEvent(event);
    // Unbound at once, so a later press in the same dialog never sets a flag that no longer
    // exists.
    dialog->Unbind(wxEVT_BUTTON, seen, wxID_OK);
    return passedOn ? wxID_OK : wxID_CANCEL;
}

class NetworkSettingsTest : public ::testing::Test
{
protected:
    // Both the user's and the system-wide proxy keys are removed, so each test starts with no
    // stored proxy. SystemWideValueOnlyPrefills is the test that writes the system one.
    void TearDown() override
    {
        App().m_userConfig->DeleteEntry(kProxyInfoKey, true);
        NetworkState::SystemConfig(Frame())->DeleteEntry(kProxyInfoKey, true);
    }
};

TEST_F(NetworkSettingsTest, StoredValueShownAsManualProxyOrNone)
{
    struct Case {
        const char *stored; // nullptr: none
        bool manual;
        const char *server;
        const char *port;
    };
    // Only a host with a nonzero port, as in "proxy.example.kd:8080", is shown as a manual proxy.
    // Port 0, "::1:8080", a host without a port, or no value at all each show "No proxy" with
    // empty, disabled fields.
    const Case cases[] = {
        {"proxy.example.kd:8080", true, "proxy.example.kd", "8080"},
        {"proxy.example.kd:0", false, "", ""},
        {"::1:8080", false, "", ""},
        {"proxy.example.kd", false, "", ""},
        {nullptr, false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored != nullptr ? c.stored : "none");
        if (c.stored != nullptr)
            App().m_userConfig->Write(kProxyInfoKey, wxString(c.stored));
        else
            App().m_userConfig->DeleteEntry(kProxyInfoKey, true);
        const Shown shown = OpenNetworkSettings([](MyNetworkSettingsDlg *) { return wxID_CANCEL; });
        EXPECT_EQ(shown.manual, c.manual);
        EXPECT_EQ(shown.noProxy, !c.manual);
        EXPECT_EQ(shown.fieldsEnabled, c.manual);
        EXPECT_EQ(shown.server, c.server);
        EXPECT_EQ(shown.port, c.port);
        // Cancel changes nothing.
        wxString after;
        // Read returns whether the key exists, so after Cancel the key must exist exactly when it
        // was stored, and with the same text.
        EXPECT_EQ(App().m_userConfig->Read(kProxyInfoKey, &after), c.stored != nullptr);
        if (c.stored != nullptr) {
            EXPECT_EQ(after, c.stored);
        }
    }
}

TEST_F(NetworkSettingsTest, ChoicesWriteOrDeleteTheSetting)
{
    // A manual proxy typed in is written as server:port.
    OpenNetworkSettings([](MyNetworkSettingsDlg *dialog) {
        // Ticking the manual box must untick "No proxy" and enable the server field.
        ClickBox(dialog, 1, true);
        EXPECT_FALSE(FindAll<wxCheckBox>(dialog).at(0)->GetValue());
        EXPECT_TRUE(FindAll<wxTextCtrl>(dialog).at(0)->IsEnabled());
        FindAll<wxTextCtrl>(dialog).at(0)->SetValue("proxy.example.kd");
        // Without a port the dialog stays open.
        EXPECT_EQ(PressOk(dialog), wxID_CANCEL);
        FindAll<wxTextCtrl>(dialog).at(1)->SetValue("3128");
        return PressOk(dialog);
    });
    wxString stored;
    EXPECT_TRUE(App().m_userConfig->Read(kProxyInfoKey, &stored));
    EXPECT_EQ(stored, "proxy.example.kd:3128");

    // "No proxy" and OK delete the key.
    OpenNetworkSettings([](MyNetworkSettingsDlg *dialog) {
        ClickBox(dialog, 0, true);
        EXPECT_FALSE(FindAll<wxCheckBox>(dialog).at(1)->GetValue());
        EXPECT_FALSE(FindAll<wxTextCtrl>(dialog).at(0)->IsEnabled());
        return PressOk(dialog);
    });
    EXPECT_FALSE(App().m_userConfig->HasEntry(kProxyInfoKey));
}

TEST_F(NetworkSettingsTest, SystemWideValueOnlyPrefills)
{
    // A value only in the system-wide settings still opens the dialog as a manual proxy with its
    // fields filled.
    NetworkState::SystemConfig(Frame())->Write(kProxyInfoKey, wxString("office-proxy:8080"));
    const Shown shown =
        OpenNetworkSettings([](MyNetworkSettingsDlg *dialog) { return PressOk(dialog); });
    EXPECT_TRUE(shown.manual);
    EXPECT_EQ(shown.server, "office-proxy");
    // OK copies it into the user's settings.
    wxString stored;
    EXPECT_TRUE(App().m_userConfig->Read(kProxyInfoKey, &stored));
    EXPECT_EQ(stored, "office-proxy:8080");
}

TEST_F(NetworkSettingsTest, ShownInEnglishAndKaldoran)
{
    struct Case {
        int language;
        const char *shot;
        const char *title, *box, *noProxy, *manual;
    };
    const Case cases[] = {
        {LANGUAGE_ID_ENGLISH_US, "network-en", "Network Settings", "Proxy Configuration",
         "No proxy", "Manual proxy configuration"},
        {LANGUAGE_ID_KALDORAN, "network-kd", "Ustava ret\u00eb", "Konfiguracija proxyja",
         "Bez proxyja", "Ru\u010dna konfiguracija proxyja"},
    };
    // Stored first, so each screenshot shows a filled server field.
    App().m_userConfig->Write(kProxyInfoKey, wxString("proxy.example.kd:3128"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shot);
        // The language is read from the settings, and the frame is rebuilt with CreateGUI. The
        // menu and the dialog are therefore created in the new language.
        App().m_userConfig->Write(kLanguageKey, c.language);
        App().InitLanguages();
        App().CreateGUI(wxDefaultPosition);
        ProcessPending();
        wxString title, box, noProxy, manual, server;
        {
            // Really shown, for the screenshot.
            GTestModalHook hook(__FILE__, __LINE__, c.shot);
            // A real modal dialog is shown, not a faked one. The callback reads the labels, takes
            // the screenshot and ends the dialog with Cancel.
            ExpectRealModal<MyNetworkSettingsDlg> dialog([&](MyNetworkSettingsDlg *shown) {
                ProcessPending();
                title = shown->GetTitle();
                box = FindAll<wxStaticBox>(shown).at(0)->GetLabel();
                noProxy = FindAll<wxCheckBox>(shown).at(0)->GetLabel();
                manual = FindAll<wxCheckBox>(shown).at(1)->GetLabel();
                server = FindAll<wxTextCtrl>(shown).at(0)->GetValue();
                Screenshot(c.shot);
                shown->EndModal(wxID_CANCEL);
            });
            hook.AddExpectation(dialog);
            ChooseMenu(ID_MENU_NETWORK);
            ProcessPending();
            // Fails the test if the dialog never opened from the menu.
            hook.CheckUnmetExpectations();
        }
        EXPECT_EQ(title, wxString::FromUTF8(c.title));
        EXPECT_EQ(box, wxString::FromUTF8(c.box));
        EXPECT_EQ(noProxy, wxString::FromUTF8(c.noProxy));
        EXPECT_EQ(manual, wxString::FromUTF8(c.manual));
        EXPECT_EQ(server, "proxy.example.kd");
    }
    // English is restored and the frame rebuilt, so later tests see the English GUI.
    App().m_userConfig->Write(kLanguageKey, LANGUAGE_ID_ENGLISH_US);
    App().InitLanguages();
    App().CreateGUI(wxDefaultPosition);
    ProcessPending();
}

} // namespace
