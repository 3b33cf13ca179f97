// The Services page's tests and their neighbours: a window with a card, the
// services test server named in the system-wide settings, and PIN1 typed.
#pragma once

#include "card_fixture.h"
#include "gui_harness.h"
#include "services_server.h"

#include "carddesk_paths.h"
#include "main_frame.h"
#include "pin_dialogs.h"
#include "settings_keys.h"

#include <wx/fileconf.h>
#include <wx/filename.h>

#include <memory>
#include <string>
#include <vector>

// The frame's members that the tests stage or read.
struct ServicesState : MyCardDeskFrame {
    static wxFileConfig *&SystemConfig(MyCardDeskFrame *f)
    {
        return f->*(&ServicesState::m_systemConfig);
    }
    static CK_SESSION_HANDLE &Session(MyCardDeskFrame *f)
    {
        return f->*(&ServicesState::m_servicesSession);
    }
    static std::vector<CServerAction> &Services(MyCardDeskFrame *f)
    {
        return f->*(&ServicesState::m_services);
    }
    static bool ReadLabel(MyCardDeskFrame *f, CK_OBJECT_HANDLE object, std::string &label)
    {
        return (f->*(&ServicesState::ReadObjectLabel))(object, label);
    }
};

// PIN1 typed into the verification dialog.
ExpectDialog<MyVerifyPinDlg> TypePin(const std::string &pin);

// How often a text holds another (a server's record, an event's name).
size_t Occurrences(const std::string &text, const std::string &needle);

// The system-wide settings file of the test prefix with the given [Services]
// lines (none: an empty file), read anew by the window.
void StageSystemIni(const std::string &services);

class ServicesPageTest : public CardWindowTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(wxFileExists(g_engineModulePath)) << g_engineModulePath;
        CardWindowTest::SetUp();
    }

    void TearDown() override
    {
        CardWindowTest::TearDown();
        StageIni("");
        // A proxy test that stopped at a failed assertion leaves no proxy
        // setting to the tests after it.
        App().m_userConfig->DeleteEntry(kProxyInfoKey, true);
    }

    // The system-wide settings file of the test prefix, read anew by the
    // window.
    static void StageIni(const std::string &services) { StageSystemIni(services); }

    // The server with its scenarios, named in the settings.
    void StartServer(const std::vector<std::string> &scenarios,
                     const std::vector<std::string> &args = {}, const std::string &more = "")
    {
        m_server.reset(new TestServer(SourceDir(), m_dir, scenarios, args));
        ASSERT_FALSE(m_server->port.empty());
        StageIni("ServerInfo=127.0.0.1:" + m_server->port + "\n" + more);
    }

    void Insert(const std::string &profile, const std::string &edits = "")
    {
        InsertCard(profile, edits);
        ASSERT_EQ(MainNotebook()->GetSelection(), 1);
    }

    // Selects the Services page, which connects.
    static void OpenServices()
    {
        MainNotebook()->SetSelection(2);
        ProcessPending();
    }

    static void LeaveServices()
    {
        MainNotebook()->SetSelection(1);
        ProcessPending();
    }

    std::unique_ptr<TestServer> m_server;
};
