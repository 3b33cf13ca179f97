// The custom event types, created once at program start in this order.

#include "events.h"

wxDEFINE_EVENT(wxEVT_THREAD_RETURNED_EVENT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_MESSAGE_EVENT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_SERVICES_CONNECT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_CERTS_CONNECT, wxCommandEvent);

void DisplayMessage(wxEvtHandler *handler, int id, const wxString &text)
{
    if (handler == nullptr)
        return;
    auto *event = new wxCommandEvent(wxEVT_MESSAGE_EVENT, id);
    // A deep copy: nothing of the sending thread's string is shared.
    event->SetString(text.Clone());
    handler->QueueEvent(event);
}
