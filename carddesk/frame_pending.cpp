// Handlers of the main window whose behaviour is still to come. Each lets the
// event go on (or does nothing) and moves to the file of its concern when it
// is written.

#include "main_frame.h"

// Services.
void MyCardDeskFrame::HandleMenuNetwork(wxCommandEvent &event)
{
    event.Skip();
}
