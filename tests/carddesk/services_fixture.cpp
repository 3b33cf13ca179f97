#include "services_fixture.h"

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
