/*
 * Shared helpers for the Services page tests: answering the PIN1 dialog, writing a system-wide
 * settings file that the window reads again, and counting a text in the server's record.
 */
#include "services_fixture.h"

#include "app.h"
#include "pkcs11_handles.h"

// PIN1 typed into the verification dialog.
ExpectDialog<MyVerifyPinDlg> TypePin(const std::string &pin)
{
    return ExpectDialog<MyVerifyPinDlg>([pin](MyVerifyPinDlg *dialog) {
        FindAll<wxTextCtrl>(dialog).at(0)->SetValue(pin);
        wxWindow *ok = dialog->FindWindow(wxID_OK);
        EXPECT_TRUE(ok->IsEnabled());
        wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
        click.SetEventObject(ok);
        ok->ProcessWindowEvent(click);
        return wxID_OK;
    });
}

void StageSystemIni(const std::string &services)
{
    wxFileName::Mkdir(wxFileName(g_systemIniPath).GetPath(), 0755, wxPATH_MKDIR_FULL);
    // An empty argument writes an empty file, with no [Services] section.
    WriteFile(g_systemIniPath, services.empty() ? "" : "[Services]\n" + services);
    wxFileConfig *&config = ServicesState::SystemConfig(Frame());
    // The frame's own config object is replaced through the reference, so the window reads the new
    // file.
    delete config;
    config = new wxFileConfig(wxEmptyString, wxEmptyString, wxEmptyString, g_systemIniPath,
                              wxCONFIG_USE_GLOBAL_FILE);
}

size_t Occurrences(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}
