// The proxy of the services connection, as the user chooses it.
#pragma once

#include "CardDesk.h"

class MyNetworkSettingsDlg : public NetworkSettingsDlg2
{
    friend class MyCardDeskFrame;

public:
    MyNetworkSettingsDlg(wxWindow *parent, const wxString &title);

    // The value chosen by OK: "server:port", or empty for no proxy.
    wxString m_proxyInfo;

protected:
    void HandleRadioButtonEvent(wxCommandEvent &event) override;
    void HandleOkButton(wxCommandEvent &event) override;
};
