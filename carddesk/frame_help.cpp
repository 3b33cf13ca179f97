// Help pages, the log file, the version history and the About dialog, all
// opened through the desktop.

#include "main_frame.h"

#include "app.h"

#include <wx/filename.h>
#include <wx/mimetype.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

namespace desktop {

namespace {

// Starts `program` with one argument, without a shell and without waiting.
void StartFallback(const char *program, const wxString &argument)
{
    const wxCharBuffer file = argument.fn_str();
    const char *argv[] = {program, file.data(), nullptr};
    wxExecute(argv, wxEXEC_ASYNC);
}

} // namespace

wxString ExecutableDir()
{
    return wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath();
}

void OpenInBrowser(const wxString &target)
{
    // A file path goes to the browser as a file URL, also when the file is
    // missing (the toolkit would take a missing path for a web address).
    const wxString url = wxIsAbsolutePath(target) ? wxFileName::FileNameToURL(target) : target;
    if (!wxLaunchDefaultBrowser(url, wxBROWSER_NEW_WINDOW))
        StartFallback("firefox", target);
}

void OpenDocument(const wxString &path)
{
    if (!wxLaunchDefaultApplication(path))
        StartFallback("gedit", path);
}

} // namespace desktop

void MyCardDeskFrame::HandleHelp(wxCommandEvent &)
{
    const wxString page = IsKaldoranSelected() ? "/help/kd/index.htm" : "/help/en/index.htm";
    desktop::OpenInBrowser(desktop::ExecutableDir() + page);
}

void MyCardDeskFrame::HandleMenuHelp(wxCommandEvent &event)
{
    HandleHelp(event);
}

void MyCardDeskFrame::HandleMenuLogs(wxCommandEvent &)
{
    desktop::OpenDocument(wxGetApp().m_logFilePath);
}

void MyCardDeskFrame::HandleMenuAbout(wxCommandEvent &)
{
    const FlowScope flow(*this);
    MyCardDeskAboutDlg dialog(this);
    dialog.ShowModal();
}

MyCardDeskAboutDlg::MyCardDeskAboutDlg(wxWindow *parent)
    : CardDeskAboutDlg(parent, wxID_ANY, _("About eID-KD Middleware"))
{
}

void MyCardDeskAboutDlg::HandleLinkClick(wxHyperlinkEvent &)
{
    // Not passed on: the toolkit would open the link a second time.
    desktop::OpenInBrowser(m_officeLink->GetURL());
}

void MyCardDeskAboutDlg::handleChangeLog(wxHyperlinkEvent &)
{
    // The file beside the program, wherever the process was started from.
    desktop::OpenDocument(desktop::ExecutableDir() + wxFileName::GetPathSeparator()
                          + "CHANGES.txt");
}
