// CardDesk's application object.

#include "app.h"

#include "carddesk_log.h"
#include "cryptoki.h"
#include "eidkd_lang.h"
#include "main_frame.h"
#include "images.h"
#include "message_box.h"

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <csignal>

#include "images/carddeskicon.xpm"

namespace {

const char kAppName[] = "CardDesk";
const char kVendorName[] = "Kaldor eID";
const char kLogFileName[] = "CardDeskLogs.txt";
const char kTimestampFormat[] = "%d-%m-%Y %H:%M:%S";
// Frames each run in the log.
const wxString kBanner(92, '*');

} // namespace

MyApp::~MyApp()
{
    if (m_pkcs11Library.IsLoaded())
        m_pkcs11Library.Unload();
    m_logFile.Close();
}

bool MyApp::OnInit()
{
    // The services channel writes to sockets the server may have closed.
    std::signal(SIGPIPE, SIG_IGN);

    // The card engine is loaded later through the built-in dynamic engine.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS
                            | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ENGINE_ALL_BUILTIN,
                        nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    SetAppName(kAppName);

    // Nothing is logged before the log file exists.
    wxLog::EnableLogging(false);
    wxLog::SetComponentLevel("wx", wxLOG_FatalError);

    m_userConfig = new wxFileConfig(kAppName, kVendorName, wxEmptyString, wxEmptyString,
                                    wxCONFIG_USE_LOCAL_FILE);
    wxConfigBase::Set(m_userConfig);

    const int language = InitLanguages();

    // The language is set up already, so the warning speaks it. A lock that
    // cannot be created at all does not keep the program from running.
    m_instanceChecker = new wxSingleInstanceChecker;
    if (m_instanceChecker->CreateDefault() && m_instanceChecker->IsAnotherRunning()) {
        ShowMessageBox(nullptr, _("eID-KD Middleware is already running"), _("Warning"),
                       wxOK | wxICON_WARNING);
        delete m_instanceChecker;
        m_instanceChecker = nullptr;
        delete m_locale;
        m_locale = nullptr;
        wxConfigBase::Set(nullptr);
        delete m_userConfig;
        m_userConfig = nullptr;
        return false;
    }

    wxInitAllImageHandlers();

    OpenLog();
    wxLogMessage("eID-KD Middleware started");
    wxLogMessage("Initial GUI language = %s", LanguageName(language));
    const wxString reader = m_userConfig->Read(kPreferredReaderKey, wxEmptyString);
    if (reader.empty())
        wxLogMessage("No Prefered Reader");
    else
        wxLogMessage("Prefered reader = \"%s\"", reader);

    m_cryptoki = nullptr;
    CreateGUI(wxDefaultPosition);
    return true;
}

void MyApp::OpenLog()
{
    const wxString logDir = wxStandardPaths::Get().GetUserDataDir() + "-data";
    m_logFilePath = logDir + wxFileName::GetPathSeparator() + kLogFileName;
    if (!wxDirExists(logDir))
        wxMkdir(logDir, 0777);

    if (m_logFile.Open(m_logFilePath, "at")) {
        delete wxLog::SetActiveTarget(new CardDeskLog(m_logFile.fp()));
        wxLog::EnableLogging(true);
        wxLog::SetComponentLevel("wx", wxLOG_Error);
        wxLog::DisableTimestamp();
        wxLogMessage("%s", kBanner);
        wxLog::SetTimestamp(kTimestampFormat);
    } else {
        // The program runs on without a log.
        wxLog::SetComponentLevel("wx", wxLOG_Error);
    }
}

int MyApp::OnExit()
{
    ReleasePkcs11Module();

    wxLogMessage("eID-KD Middleware exited");
    wxLog::DisableTimestamp();
    wxLogMessage("%s", kBanner);

    // Deletes the global configuration, which writes the per-user settings.
    const int result = wxApp::OnExit();
    m_userConfig = nullptr;

    delete wxLog::SetActiveTarget(nullptr);
    delete m_locale;
    m_locale = nullptr;
    delete m_instanceChecker;
    m_instanceChecker = nullptr;
    OPENSSL_thread_stop();
    return result;
}

void MyApp::ReleasePkcs11Module()
{
    if (m_cryptoki != nullptr) {
        if (m_cryptoki->m_functionList != nullptr)
            m_cryptoki->m_functionList->C_Finalize(nullptr);
        delete m_cryptoki;
        m_cryptoki = nullptr;
    }
    if (m_pkcs11Library.IsLoaded())
        m_pkcs11Library.Unload();
}

int MyApp::InitLanguages()
{
    delete m_locale;
    m_locale = new wxLocale;
    eidkd::RegisterKaldoran();

    long language = LANGUAGE_ID_ENGLISH_US;
    long stored = 0;
    if (m_userConfig->Read(kLanguageKey, &stored)) {
        // LANGUAGE_ID_KALDORAN_OLD counts as Kaldoran and stays in the file.
        language = eidkd::NormaliseStored(stored);
    } else {
        language = eidkd::DefaultStoredLanguage();
        m_userConfig->Write(kLanguageKey, language);
    }

    // A number outside the table is a language the system cannot provide.
    const auto toolkitLanguage = eidkd::StoredToToolkit(language);
    if (!toolkitLanguage || !m_locale->Init(*toolkitLanguage, 0)) {
        // A locale object can be initialised only once.
        delete m_locale;
        m_locale = new wxLocale;
        if (m_locale->Init(wxLANGUAGE_ENGLISH_US, 0)) {
            language = LANGUAGE_ID_ENGLISH_US;
            m_userConfig->Write(kLanguageKey, language);
        }
    }

    const wxString exeDir = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath();
    wxLocale::AddCatalogLookupPathPrefix(exeDir + wxFileName::GetPathSeparator() + "Languages");
    m_locale->AddCatalog("wx");
    m_locale->AddCatalog("carddesk");
    return static_cast<int>(language);
}

wxString MyApp::LanguageName(long stored)
{
    const auto toolkitLanguage = eidkd::StoredToToolkit(stored);
    return toolkitLanguage ? wxLocale::GetLanguageName(*toolkitLanguage) : wxString();
}

void MyApp::CreateGUI(const wxPoint &position)
{
    // Called from a handler of the old window too: Destroy defers the
    // deletion to idle time.
    if (wxWindow *oldWindow = GetTopWindow()) {
        SetTopWindow(nullptr);
        oldWindow->Destroy();
    }

    auto *frame = new MyCardDeskFrame(m_pkcs11Library, m_cryptoki);
    frame->Move(position);
    frame->SetIcon(wxIcon(carddeskicon_xpm));

    wxButton *const buttons[] = {frame->m_cardInfoButton, frame->m_servicesButton,
                                 frame->m_helpButton};
    const wxString labels[] = {_("Card Information"), _("Services"),
                               _("Help                                 ")};
    for (size_t i = 0; i < 3; ++i) {
        buttons[i]->SetBitmap(*arrow_png_to_wx_bitmap(), wxLEFT);
        buttons[i]->SetLabel(labels[i]);
        buttons[i]->SetCursor(wxCursor(wxCURSOR_HAND));
    }

    // 600 x 600, or what the pages need where the desktop's text is larger.
    frame->FixSize(wxSize(600, 600));
    frame->Centre(wxBOTH);
    frame->Layout();
    SetTopWindow(frame);
    frame->Show(true);
}
