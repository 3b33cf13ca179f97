// The harness of CardDesk's in-process GUI tests (gui_harness.h).

#include "gui_harness.h"

#include "carddesk_paths.h"

#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

std::string g_home;
std::string g_modules;
std::string g_modulePath;
bool g_noDesktopAssociations = true;
wxDialog *g_realModalDialog = nullptr;

namespace {

// Consulted after any wxTEST_DIALOG hook: a dialog outside of one fails.
class UnexpectedDialogHook : public wxModalDialogHook
{
protected:
    // Returning wxID_NONE lets a dialog that runs for real show; any other dialog fails the test,
    // names its title (and text for message boxes), and is cancelled.
    int Enter(wxDialog *dialog) override
    {
        if (RunsForReal(dialog))
            return wxID_NONE;
        wxString text = dialog->GetTitle();
        if (auto *box = dynamic_cast<wxMessageDialog *>(dialog))
            text += ": " + box->GetMessage();
        ADD_FAILURE() << "unexpected modal dialog " << text;
        return wxID_CANCEL;
    }
    void Exit(wxDialog *) override { }
};

// Runs the tests in place of the event loop.
class TestApp : public MyApp
{
public:
    // GoogleTest runs where the event loop would, with the catch-all hook registered for the whole
    // run; wxEntry returns the result as the process status.
    int OnRun() override
    {
        UnexpectedDialogHook unexpected;
        unexpected.Register();
        m_result = RUN_ALL_TESTS();
        unexpected.Unregister();
        return m_result;
    }

private:
    // Stays 1 if OnRun never stores a result.
    int m_result = 1;
};

wxAppConsole *CreateTestApp()
{
    // Given to SetInitializerFunction, so wxEntry builds a TestApp where it would build the
    // application class.
    return new TestApp;
}

} // namespace

std::string ReadFile(const wxString &path)
{
    std::ifstream in(path.fn_str());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string &path, const std::string &text, mode_t mode)
{
    // The temporary stream is closed, and so flushed, at the end of this statement, before chmod
    // runs.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

MyApp &App()
{
    return wxGetApp();
}

MyCardDeskFrame *Frame()
{
    // Null when the top window is not the CardDesk frame.
    return dynamic_cast<MyCardDeskFrame *>(wxTheApp->GetTopWindow());
}

// Lets queued events and pending deletions run.
void ProcessPending()
{
    // Several rounds, so that events queued by handlers in one round run in the next.
    for (int i = 0; i < 3; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle(); // deletes the windows destroyed meanwhile
    }
}

void UseLanguage(long language)
{
    App().m_userConfig->Write(kLanguageKey, language);
    App().InitLanguages();
    // Rebuilds the window so that its labels come out in the new language.
    App().CreateGUI(wxDefaultPosition);
    ProcessPending();
}

wxButton *FindButton(wxWindow *top, const wxString &label)
{
    for (wxButton *button : FindAll<wxButton>(top))
        if (button->GetLabel() == label)
            return button;
    return nullptr;
}

wxNotebook *MainNotebook()
{
    // Relies on creation order: the main notebook is found first, the certificate notebook second;
    // at() throws when there are fewer.
    return FindAll<wxNotebook>(Frame()).at(0);
}

wxNotebook *CertificateNotebook()
{
    return FindAll<wxNotebook>(Frame()).at(1);
}

void Click(wxWindow *control)
{
    // Sends the button event straight to the control, with no real mouse input.
    wxCommandEvent event(wxEVT_BUTTON, control->GetId());
    event.SetEventObject(control);
    control->ProcessWindowEvent(event);
}

void ChooseMenu(int id)
{
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(Frame());
    Frame()->ProcessWindowEvent(event);
}

void Screenshot(const char *name)
{
    const char *dir = std::getenv("CARDDESK_SCREENSHOT_DIR");
    if (dir == nullptr)
        return;
    // Yields and sleeps so that the screen repaints before the `import` command on PATH captures
    // it.
    for (int i = 0; i < 20; ++i) {
        wxYield();
        wxMilliSleep(20);
    }
    const std::string command = std::string("import -window root '") + dir + "/" + name + ".png'";
    if (std::system(command.c_str()) != 0)
        ADD_FAILURE() << "screenshot " << name << " failed";
}

// The log file's current length; Records returns only text written after it, and substr throws if
// the file has since become shorter.
LogWatch::LogWatch() : m_start(ReadFile(App().m_logFilePath).size())
{
}

std::vector<std::string> LogWatch::Records() const
{
    const std::string text = ReadFile(App().m_logFilePath).substr(m_start);
    std::vector<std::string> records;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // "dd-mm-yyyy hh:mm:ss: text"
        if (line.size() > 21 && line[2] == '-' && line[19] == ':' && line[20] == ' ')
            line = line.substr(21);
        records.push_back(line);
    }
    return records;
}

MyApp &wxGetApp()
{
    // The instance is a TestApp, which derives from MyApp.
    return *static_cast<MyApp *>(wxApp::GetInstance());
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);

    char home[] = "/tmp/carddesk-gui-XXXXXX";
    if (mkdtemp(home) == nullptr)
        return 2;
    g_home = home;
    // A private HOME keeps the run's configuration and log files out of the user's own.
    setenv("HOME", home, 1);
    setenv("LANG", "en_US.UTF-8", 1);
    // These override LANG, so they are unset for English to take effect.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    // No desktop associations: the opener on PATH is the only way out.
    const std::string noData = g_home + "/no-data";
    if (g_noDesktopAssociations) {
        setenv("XDG_DATA_DIRS", noData.c_str(), 1);
        setenv("XDG_DATA_HOME", noData.c_str(), 1);
    }
    // Turns off GTK's accessibility bridge.
    setenv("NO_AT_BRIDGE", "1", 1);

    const char *modules = std::getenv("CARDDESK_STANDIN_DIR");
    if (modules == nullptr) {
        std::fprintf(stderr, "CARDDESK_STANDIN_DIR is not set\n");
        return 2;
    }
    g_modules = modules;
    g_modulePath = g_pkcs11ModulePath;

    wxApp::SetInitializerFunction(CreateTestApp);
    const int result = wxEntry(argc, argv);
    // The private HOME is removed after the application has exited.
    wxFileName::Rmdir(home, wxPATH_RMDIR_RECURSIVE);
    return result;
}
