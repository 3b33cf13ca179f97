// Handlers of the main window whose behaviour is still to come. Each lets the
// event go on (or does nothing) and moves to the file of its concern when it
// is written.

#include "main_frame.h"

// PIN change and unblock.
void MyCardDeskFrame::HandleChangePin1(wxCommandEvent &event)
{
    event.Skip();
}
void MyCardDeskFrame::HandleChangePin2(wxCommandEvent &event)
{
    event.Skip();
}
void MyCardDeskFrame::HandleChangePUK(wxCommandEvent &event)
{
    event.Skip();
}
void MyCardDeskFrame::HandleUnblockPin1(wxCommandEvent &event)
{
    event.Skip();
}
void MyCardDeskFrame::HandleUnblockPin2(wxCommandEvent &event)
{
    event.Skip();
}

// Services.
void MyCardDeskFrame::HandleServices(wxCommandEvent &event)
{
    event.Skip();
}
void MyCardDeskFrame::OnStartActions(wxCommandEvent &event)
{
    event.Skip();
}
void MyCardDeskFrame::HandleMenuNetwork(wxCommandEvent &event)
{
    event.Skip();
}
void MyCardDeskFrame::handleServicesConnectMessage(wxCommandEvent &)
{
}
