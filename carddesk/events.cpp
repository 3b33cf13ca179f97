// The custom event types, created once at program start in this order.

#include "events.h"

wxDEFINE_EVENT(wxEVT_THREAD_RETURNED_EVENT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_MESSAGE_EVENT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_SERVICES_CONNECT, wxCommandEvent);
wxDEFINE_EVENT(wxEVT_CERTS_CONNECT, wxCommandEvent);
