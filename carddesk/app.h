// CardDesk's application object: start-up, languages, log, main window and
// ordered shutdown. What must survive a rebuilt main window lives here.
#pragma once

#include <wx/app.h>
#include <wx/dynlib.h>
#include <wx/ffile.h>
#include <wx/fileconf.h>
#include <wx/intl.h>
#include <wx/snglinst.h>

#include <string>
#include <vector>

class CCryptoki;

class MyApp : public wxApp
{
public:
    MyApp() = default;
    ~MyApp() override;

    bool OnInit() override;
    int OnExit() override;

    // Chooses the language, sets up a new locale and the catalogues; returns
    // the stored language number in use (60 English, LANGUAGE_ID_KALDORAN).
    int InitLanguages();
    // Replaces the main window by a new one at `position`.
    void CreateGUI(const wxPoint &position);
    // Finalises and unloads the PKCS#11 module if it is bound.
    void ReleasePkcs11Module();

    // The toolkit's English name of a stored language number.
    static wxString LanguageName(long stored);

    wxFileConfig *m_userConfig = nullptr;
    wxLocale *m_locale = nullptr;
    wxString m_logFilePath;
    wxFFile m_logFile;
    wxDynamicLibrary m_pkcs11Library;
    CCryptoki *m_cryptoki = nullptr;
    wxSingleInstanceChecker *m_instanceChecker = nullptr;
    // The names and numbers of the holders whose cards this run has shown:
    // the support report hides them, also after the card has gone. Never
    // logged nor saved.
    std::vector<std::string> m_holderTexts;

private:
    void OpenLog();
};

wxDECLARE_APP(MyApp);
