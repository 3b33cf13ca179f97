// The open sessions, and the login state they share per token.
#pragma once

#include <string>

#include "module_state.h"

namespace eidkd {

// The session and its reader; fails when the card went away meanwhile.
CK_RV GetSession(CK_SESSION_HANDLE h, Session *&s, Reader *&r);

size_t SessionsOn(const std::string &reader, int token);

// Login state of a token as seen through a session.
CK_STATE SessionState(const Session &s, const Reader &r);

// Logs the token out on the card and in the module.
void LogoutToken(Reader &r, int token);

} // namespace eidkd
