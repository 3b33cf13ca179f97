// The values a service asks for before it runs: one hidden field per
// parameter (at most four), the service's description and its link.
#pragma once

#include "CardDesk.h"

class CServerAction;

class MyParametersDlg : public ParametersDlg
{
public:
    // `language` is the services protocol's code, "EN" or "KD".
    MyParametersDlg(wxWindow *parent, CServerAction &action, const char *language);
    ~MyParametersDlg() override;

    // The first web address in a description, without a final full stop;
    // empty when there is none.
    static wxString FindLink(const wxString &description);

protected:
    void HandleTextChange(wxCommandEvent &event) override;
    void HandleClickLink(wxHyperlinkEvent &event) override;
    void HandleOkButton(wxCommandEvent &event) override;

    CServerAction *m_action;
    unsigned int m_fieldCount;
};
