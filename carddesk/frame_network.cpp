// Settings > Network: the HTTP proxy of the services connection.

#include "main_frame.h"

#include "images.h"
#include "network_settings_dialog.h"
#include "proxy_setting.h"

#include <wx/valtext.h>

void MyCardDeskFrame::HandleMenuNetwork(wxCommandEvent &)
{
    const FlowScope flow(*this);
    // The system-wide value only pre-fills the dialog; the connection reads
    // the user's own.
    wxString stored;
    // Read leaves stored empty when neither the user's nor the system-wide configuration holds the
    // key.
    if (!m_userConfig->Read(kProxyInfoKey, &stored))
        m_systemConfig->Read(kProxyInfoKey, &stored);

    MyNetworkSettingsDlg dialog(this, _("Network Settings"));
    dialog.m_portText->SetValidator(wxTextValidator(wxFILTER_DIGITS));

    std::string server, port;
    // A stored text that ParseManualProxy accepts selects the manual choice, enables the server
    // and port controls and fills them; any other text selects no proxy.
    if (ParseManualProxy(std::string(stored.utf8_str()), server, port)) {
        dialog.m_noProxyCheckBox->SetValue(false);
        dialog.m_manualProxyCheckBox->SetValue(true);
        dialog.m_manualProxyCheckBox->SetFocus();
        for (wxWindow *control : {static_cast<wxWindow *>(dialog.m_serverLabel),
                                  static_cast<wxWindow *>(dialog.m_serverText),
                                  static_cast<wxWindow *>(dialog.m_portLabel),
                                  static_cast<wxWindow *>(dialog.m_portText)})
            control->Enable(true);
        // ChangeValue, unlike SetValue, sets the text without sending a text-change event.
        dialog.m_serverText->ChangeValue(wxString::FromUTF8(server.c_str()));
        dialog.m_portText->ChangeValue(wxString::FromUTF8(port.c_str()));
    } else {
        dialog.m_noProxyCheckBox->SetValue(true);
        dialog.m_manualProxyCheckBox->SetValue(false);
        dialog.m_noProxyCheckBox->SetFocus();
    }

    dialog.m_buttonsOK->SetBitmap(*ok_png_to_wx_bitmap(), wxLEFT);
    dialog.m_buttonsCancel->SetBitmap(*cancel_png_to_wx_bitmap(), wxLEFT);
    // Equal minimum and maximum sizes keep the user from resizing the dialog.
    dialog.SetSizeHints(wxSize(450, 200), wxSize(450, 200));
    dialog.Layout();
    dialog.Fit();
    dialog.SetIcon(GetIcon());

    // Cancel leaves both configurations as they were.
    if (dialog.ShowModal() != wxID_OK)
        return;
    // Only the user's configuration is written. An empty m_proxyInfo removes the user's key (and
    // its group if that empties it), so the next opening is pre-filled from the system-wide value
    // again.
    if (!dialog.m_proxyInfo.empty())
        m_userConfig->Write(kProxyInfoKey, dialog.m_proxyInfo);
    else
        m_userConfig->DeleteEntry(kProxyInfoKey, true);
}
