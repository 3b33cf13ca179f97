// Session management and login: opening and closing sessions, their
// information, and logging the token's user or security officer in and out.

#include "card_sequence.h"
#include "entry.h"
#include "readers.h"
#include "secrets.h"
#include "token_info.h"

using namespace eidkd;

EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                           CK_SESSION_HANDLE_PTR phSession)
{
    auto checks = [&] {
        // A null handle pointer is refused, and so is a request without the serial flag.
        if (!phSession)
            return CKR_ARGUMENTS_BAD;
        return flags & CKF_SERIAL_SESSION ? CKR_OK : CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    };
    return TokenCall("C_OpenSession", slotID, checks, [&](Reader &r, int token) {
        // The card must answer (and a contactless one be opened) before a session exists.
        TokenInfo info;
        CK_RV rv = TokenInfoOf(r, token, info);
        if (rv != CKR_OK)
            return rv;
        Session s;
        s.slot = slotID;
        s.reader = r.name;
        s.token = token;
        // GetSession later compares this generation with the reader's to detect that the card was
        // swapped.
        s.generation = r.generation;
        s.flags = flags;
        // Each open takes the next counter value, so a new handle differs from the handles of
        // earlier sessions.
        CK_SESSION_HANDLE h = g_nextSession++;
        g_sessions[h] = s;
        *phSession = h;
        return CKR_OK;
    });
}

EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    // Not a SessionCall: a session whose card went away closes all the same.
    return LibraryCall([&] {
        auto it = g_sessions.find(hSession);
        if (it == g_sessions.end())
            return CKR_SESSION_HANDLE_INVALID;
        // The session is copied because the erase below destroys the map element while its fields
        // are still needed.
        Session s = it->second;
        // The session is erased before SessionsOn runs, so SessionsOn no longer counts it and a
        // count of zero means this was the token's last session.
        g_sessions.erase(it);
        Reader *r = ReaderByName(s.reader);
        // The switch and the logout happen only while the reader still holds the same card
        // generation. Otherwise the session is just dropped and the call succeeds.
        if (r && r->generation == s.generation) {
            CK_RV rv = Switch(*r, "C_CloseSession", s.token);
            // Closing the last session of a token logs it out.
            if (SessionsOn(s.reader, s.token) == 0)
                LogoutToken(*r, s.token);
            // The Switch result is held until after the logout, so the token is logged out even
            // when Switch fails.
            if (rv != CKR_OK)
                return rv;
        }
        return CKR_OK;
    });
}

EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return SlotCall(slotID, NoChecks(), [&](Reader &r, int token) {
        // Every session on this slot is removed, whatever its card generation. The token is then
        // logged out once.
        for (auto it = g_sessions.begin(); it != g_sessions.end();) {
            if (it->second.slot == slotID)
                it = g_sessions.erase(it);
            else
                ++it;
        }
        LogoutToken(r, token);
        return CKR_OK;
    });
}

EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return SessionCall(hSession, [&](Session &s, Reader &r) {
        if (!pInfo)
            return CKR_ARGUMENTS_BAD;
        pInfo->slotID = s.slot;
        pInfo->state = SessionState(s, r);
        // Only the read-write and serial bits are reported. Any other bits given at open are
        // masked out.
        pInfo->flags = s.flags & (CKF_RW_SESSION | CKF_SERIAL_SESSION);
        pInfo->ulDeviceError = 0;
        return CKR_OK;
    });
}

EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                     CK_ULONG ulPinLen)
{
    // Any type other than SO maps to User here. The check below rejects types that are neither.
    const Login wanted = userType == CKU_SO ? Login::SO : Login::User;
    auto checks = [&](Session &s, Reader &r) {
        if (userType != CKU_USER && userType != CKU_SO)
            return CKR_USER_TYPE_INVALID;
        const Login now = r.tokens[s.token].login;
        // For example, a User login while User is wanted gives already-logged-in. An SO login
        // while User is wanted gives another-already-logged-in.
        if (now == wanted)
            return CKR_USER_ALREADY_LOGGED_IN;
        return now == Login::None ? CKR_OK : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    };
    return SessionCall("C_Login", hSession, checks, [&](Session &s, Reader &r) {
        PinArgument pin(pPin, ulPinLen);
        uint16_t sw = 0;
        CK_RV rv = SecretCommand(
            r, s.token, sw, [&](CardLink &link, const TokenInfo &info, Response &resp) {
                uint8_t ref = SecretRef(info, wanted);
                // When no PIN bytes were passed, OnPinPad handles the verification instead of Run.
                if (pin.empty())
                    return OnPinPad(link, info, kPadVerify, ref, resp);
                // Only the user PIN is checked against the card's length limits. An SO PIN of any
                // length goes to the card.
                if (wanted == Login::User && !PinLengthFits(info, pin.size()))
                    return CKR_PIN_LEN_RANGE;
                return Run(link, 0x00, kInsVerify, 0x00, ref, pin.bytes(), false, resp, true);
            });
        if (rv != CKR_OK)
            return rv;
        rv = SecretResult(sw);
        // A length error derived from the card's status word is reported to the caller as a wrong
        // PIN.
        if (rv == CKR_PIN_LEN_RANGE)
            rv = CKR_PIN_INCORRECT;
        // On success the whole token is marked logged in, for every session on it.
        if (rv == CKR_OK)
            r.tokens[s.token].login = wanted;
        return rv;
    });
}

EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return SessionCall("C_Logout", hSession, NoChecks(), [&](Session &s, Reader &r) {
        if (r.tokens[s.token].login == Login::None)
            return CKR_USER_NOT_LOGGED_IN;
        LogoutToken(r, s.token);
        return CKR_OK;
    });
}
