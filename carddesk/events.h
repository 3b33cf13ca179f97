// CardDesk's own command event types.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

// A worker thread has ended; the identifier is its result.
wxDECLARE_EVENT(wxEVT_THREAD_RETURNED_EVENT, wxCommandEvent);
// A message from the services worker; identifier = type, string = text.
wxDECLARE_EVENT(wxEVT_MESSAGE_EVENT, wxCommandEvent);
// Queued by the main window after its Services page was selected; the
// identifier is the page that was left.
wxDECLARE_EVENT(wxEVT_SERVICES_CONNECT, wxCommandEvent);
// Queued by the main window when the Card Information page is selected coming
// from the Services page; identifier 2.
wxDECLARE_EVENT(wxEVT_CERTS_CONNECT, wxCommandEvent);

// Message types of wxEVT_MESSAGE_EVENT.
enum { MESSAGE_INFO = 0, MESSAGE_WARNING = 1, MESSAGE_ERROR = 2 };

// Queues a wxEVT_MESSAGE_EVENT (identifier `id`, the text as its string) to
// the handler; callable from any thread. The text travels inside the event.
void DisplayMessage(wxEvtHandler *handler, int id, const wxString &text);
