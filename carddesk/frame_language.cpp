// Switching the user interface language.

#include "main_frame.h"

#include "app.h"
#include "eidkd_lang.h"

#include <wx/log.h>

long MyCardDeskFrame::CurrentLanguage() const
{
    long stored = 0;
    if (!m_userConfig->Read(kLanguageKey, &stored))
        return LANGUAGE_ID_ENGLISH_US;
    return eidkd::NormaliseStored(stored);
}

bool MyCardDeskFrame::IsKaldoranSelected() const
{
    long stored = 0;
    return m_userConfig->Read(kLanguageKey, &stored)
           && eidkd::NormaliseStored(stored) == LANGUAGE_ID_KALDORAN;
}

void MyCardDeskFrame::SelectLanguage(int language)
{
    if (language == CurrentLanguage())
        return;

    wxLogMessage("New GUI language = %s", MyApp::LanguageName(language));
    const wxPoint position = GetPosition();
    m_userConfig->Write(kLanguageKey, static_cast<long>(language));

    // Destroys this window (at idle time) and builds a new one in the new
    // language; the application keeps settings, log and module.
    MyApp &app = wxGetApp();
    app.InitLanguages();
    app.CreateGUI(position);
}

void MyCardDeskFrame::HandleMenuSelectEnglish(wxCommandEvent &)
{
    SelectLanguage(LANGUAGE_ID_ENGLISH_US);
}

void MyCardDeskFrame::HandleMenuSelectKaldor(wxCommandEvent &)
{
    SelectLanguage(LANGUAGE_ID_KALDORAN);
}
