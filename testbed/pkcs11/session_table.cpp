/*
 * Resolves session handles through the global session table and ties each session to its reader's
 * state. A session stays usable only while its reader, found by name, is present with the
 * generation recorded when the session opened. Login state is kept per token on the reader and
 * shared by all of that token's sessions: SessionState reports it and LogoutToken clears it.
 */
#include "session_table.h"

#include "card_sequence.h"
#include "readers.h"
#include "secrets.h"

namespace eidkd {

CK_RV GetSession(CK_SESSION_HANDLE h, Session *&s, Reader *&r)
{
    CK_RV rv = CheckInit();
    if (rv != CKR_OK)
        return rv;
    auto it = g_sessions.find(h);
    if (it == g_sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    s = &it->second;
    r = ReaderByName(s->reader);
    // A stale generation or an absent reader gets one Refresh before the session counts as
    // removed, so a reader table that lags behind does not fail the call on its own.
    if (!r || r->generation != s->generation || !r->present) {
        Refresh(false);
        r = ReaderByName(s->reader);
        if (!r || r->generation != s->generation || !r->present)
            return CKR_DEVICE_REMOVED;
    }
    return CKR_OK;
}

size_t SessionsOn(const std::string &reader, int token)
{
    size_t n = 0;
    for (const auto &kv : g_sessions)
        if (kv.second.reader == reader && kv.second.token == token)
            ++n;
    return n;
}

CK_STATE SessionState(const Session &s, const Reader &r)
{
    bool rw = s.flags & CKF_RW_SESSION;
    switch (r.tokens[s.token].login) {
    case Login::User:
        return rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    case Login::SO:
        return CKS_RW_SO_FUNCTIONS;
    default:
        return rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
}

void LogoutToken(Reader &r, int token)
{
    TokenState &ts = r.tokens[token];
    if (ts.login == Login::None)
        return;
    Login was = ts.login;
    // The module forgets the login before it touches the card, so the logout holds even when the
    // card is gone or the card command fails.
    ts.login = Login::None;
    if (!r.present)
        return;
    uint16_t sw = 0;
    SecretCommand(r, token, sw, [&](CardLink &link, const TokenInfo &info, Response &resp) {
        return Run(link, 0x00, kInsVerify, 0xFF, SecretRef(info, was), {}, false, resp);
    });
}

} // namespace eidkd
