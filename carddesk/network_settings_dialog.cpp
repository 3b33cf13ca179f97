/*
 * Keeps the two proxy check boxes as exclusive choices and turns the chosen one into m_proxyInfo
 * on OK. Ticking the manual box enables the server and port fields. "No proxy" on OK leaves the
 * value empty. A manual proxy needs both fields filled and gives "server:port".
 */
#include "network_settings_dialog.h"

MyNetworkSettingsDlg::MyNetworkSettingsDlg(wxWindow *parent, const wxString &title)
    : NetworkSettingsDlg2(parent, wxID_ANY, title, wxDefaultPosition, wxSize(450, 180),
                          wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX)
{
}

void MyNetworkSettingsDlg::HandleRadioButtonEvent(wxCommandEvent &event)
{
    // Any event source other than the manual box counts as choosing no proxy, which disables the
    // fields.
    const bool manual = event.GetEventObject() == m_manualProxyCheckBox;
    if (manual)
        m_noProxyCheckBox->SetValue(false);
    else
        m_manualProxyCheckBox->SetValue(false);
    for (wxWindow *control :
         {static_cast<wxWindow *>(m_serverLabel), static_cast<wxWindow *>(m_serverText),
          static_cast<wxWindow *>(m_portLabel), static_cast<wxWindow *>(m_portText)})
        control->Enable(manual);
    event.Skip();
}

void MyNetworkSettingsDlg::HandleOkButton(wxCommandEvent &event)
{
    if (m_noProxyCheckBox->GetValue()) {
        m_proxyInfo.clear();
        // Skipping lets the toolkit's own OK handling close the dialog; returning without it keeps
        // the dialog open.
        event.Skip();
        return;
    }
    const wxString server = m_serverText->GetValue();
    const wxString port = m_portText->GetValue();
    // An incomplete manual proxy keeps the dialog open.
    if (server.empty() || port.empty())
        return;
    m_proxyInfo = server + ":" + port;
    event.Skip();
}
