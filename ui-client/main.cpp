// eidKdUIClient: asks the user for the CAN of a contactless card on behalf of
// the CAN request server, which starts it with the server's port, the reader
// name and the retry counter.

#include "eidKdUIClientMainFrame.h"
#include "eidkd_lang.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/filename.h>
#include <wx/fileconf.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/snglinst.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

namespace {

const char kAppName[] = "eidKdUIClient";
const char kVendorName[] = "Kaldor eID";

} // namespace

static const wxCmdLineEntryDesc g_cmdLineDesc[] = {
    {wxCMD_LINE_OPTION, "p", "port", "UI Server Port", wxCMD_LINE_VAL_NUMBER,
     wxCMD_LINE_OPTION_MANDATORY},
    {wxCMD_LINE_OPTION, "r", "reader", "Smart Card Reader Name", wxCMD_LINE_VAL_STRING,
     wxCMD_LINE_OPTION_MANDATORY},
    {wxCMD_LINE_OPTION, "c", "counter", "Operation Retry counter", wxCMD_LINE_VAL_NUMBER, 0},
    wxCMD_LINE_DESC_END};

class eidKdUIClientApp : public wxApp
{
public:
    bool OnInit() override;
    int OnExit() override;
    void OnInitCmdLine(wxCmdLineParser &parser) override;
    bool OnCmdLineParsed(wxCmdLineParser &parser) override;

    // Sets up the locale and the catalogues; returns the language chosen as a
    // stored number (60 for English, LANGUAGE_ID_KALDORAN for Kaldoran).
    int InitLanguages();

private:
    void ReleaseAll();

    wxSingleInstanceChecker *m_instanceChecker = nullptr;
    wxFileConfig *m_config = nullptr;
    wxLocale *m_locale = nullptr;
    long m_port = 0;
    long m_counter = 0;
    wxString m_readerName;
};

wxIMPLEMENT_APP(eidKdUIClientApp);

bool eidKdUIClientApp::OnInit()
{
    // One dialog per user at a time: a second copy ends without a word.
    m_instanceChecker = new wxSingleInstanceChecker;
    if (m_instanceChecker->Create(wxString(kAppName) + "-" + wxGetUserId())
        && m_instanceChecker->IsAnotherRunning()) {
        ReleaseAll();
        return false;
    }

    // Parses the command line; the parser reports missing options itself.
    if (!wxApp::OnInit()) {
        ReleaseAll();
        return false;
    }

    SetAppName(kAppName);

    // Nothing the toolkit logs is for the user of this dialog.
    wxLog::EnableLogging(false);
    wxLog::SetComponentLevel("wx", wxLOG_FatalError);

    m_config = new wxFileConfig(kAppName, kVendorName, wxEmptyString, wxEmptyString,
                                wxCONFIG_USE_LOCAL_FILE);
    wxConfigBase::Set(m_config);

    InitLanguages();
    wxInitAllImageHandlers();

    auto *dialog = new eidKdUIClientMainFrame(m_port, m_readerName, m_counter != 0);
    dialog->ShowModal();

    ReleaseAll();
    // Deleted here rather than at idle time: there is no event loop to come.
    delete dialog;
    return false;
}

int eidKdUIClientApp::OnExit()
{
    ReleaseAll();
    return 0;
}

void eidKdUIClientApp::ReleaseAll()
{
    delete m_instanceChecker;
    m_instanceChecker = nullptr;
    if (m_config != nullptr) {
        if (wxConfigBase::Get(false) == m_config)
            wxConfigBase::Set(nullptr);
        delete m_config;
        m_config = nullptr;
    }
    delete m_locale;
    m_locale = nullptr;
}

void eidKdUIClientApp::OnInitCmdLine(wxCmdLineParser &parser)
{
    parser.SetDesc(g_cmdLineDesc);
    parser.SetSwitchChars("-");
}

bool eidKdUIClientApp::OnCmdLineParsed(wxCmdLineParser &parser)
{
    if (!parser.Found("p", &m_port))
        m_port = 0;
    if (!parser.Found("r", &m_readerName))
        m_readerName.clear();
    // A TCP port is 1 to 65535; a larger number would wrap to another port.
    if (m_port <= 0 || m_port > 65535 || m_readerName.empty())
        return false;
    if (!parser.Found("c", &m_counter))
        m_counter = 0;
    return true;
}

int eidKdUIClientApp::InitLanguages()
{
    delete m_locale;
    m_locale = new wxLocale;

    long language = LANGUAGE_ID_ENGLISH_US;
    long stored = 0;
    if (wxConfigBase::Get()->Read(kLanguageKey, &stored))
        language = eidkd::NormaliseStored(stored);
    else
        language = eidkd::DefaultStoredLanguage();

    eidkd::RegisterKaldoran();
    // A number outside the table is a language this system cannot provide.
    const auto toolkitLanguage = eidkd::StoredToToolkit(language);
    if (!toolkitLanguage || !m_locale->Init(*toolkitLanguage, 0)) {
        // A locale object can be initialised only once.
        delete m_locale;
        m_locale = new wxLocale;
        if (m_locale->Init(wxLANGUAGE_ENGLISH_US, 0))
            language = LANGUAGE_ID_ENGLISH_US;
    }

    const wxString exeDir = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath();
    wxLocale::AddCatalogLookupPathPrefix(exeDir + wxFileName::GetPathSeparator() + "Languages");
    m_locale->AddCatalog("wx");
    m_locale->AddCatalog("uiclient");
    return static_cast<int>(language);
}
