// The openings of the entry points. Each takes the module's lock for the
// whole call and answers CKR_CRYPTOKI_NOT_INITIALIZED before C_Initialize;
// then it checks what the call names (a slot, a token, a session), runs the
// function's own argument and state checks (|checks|) and, for a function a
// card profile can make fail, that function's failure switch
// (failure_switches.h). The first of these that fails is the call's result;
// otherwise |body|'s.
#pragma once

#include <algorithm>
#include <vector>

#include "failure_switches.h"
#include "module_state.h"
#include "session_table.h"
#include "token_objects.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace eidkd {

// The |checks| of a function that has none.
struct NoChecks {
    template <class... A> CK_RV operator()(A &&...) const { return CKR_OK; }
};

// The reader and token of a slot; CKR_SLOT_ID_INVALID for none.
CK_RV FindSlot(CK_SLOT_ID slot, Reader *&r, int &token);

// The token has its card in the reader (looked for again when it seemed
// absent; CKR_TOKEN_NOT_PRESENT), and the failure switch of |function| on it.
CK_RV OpenToken(const char *function, Reader &r, int token);

// The library initialised, then body().
template <class Body> CK_RV LibraryCall(Body &&body)
{
    Guard g(g_lock);
    CK_RV rv = CheckInit();
    return rv != CKR_OK ? rv : body();
}

// checks(), the slot, body(Reader &, int token).
template <class Checks, class Body> CK_RV SlotCall(CK_SLOT_ID slot, Checks &&checks, Body &&body)
{
    return LibraryCall([&]() -> CK_RV {
        Reader *r = nullptr;
        int token = 0;
        CK_RV rv = checks();
        if (rv == CKR_OK)
            rv = FindSlot(slot, r, token);
        return rv != CKR_OK ? rv : body(*r, token);
    });
}

// checks(), the slot (the hotplug slot has no token), the token with its card
// and its failure switch, body(Reader &, int token).
template <class Checks, class Body>
CK_RV TokenCall(const char *function, CK_SLOT_ID slot, Checks &&checks, Body &&body)
{
    auto checksAndHotplug = [&]() -> CK_RV {
        CK_RV rv = checks();
        if (rv == CKR_OK && slot == kHotplugSlot && HotplugSlotWanted())
            rv = CKR_TOKEN_NOT_PRESENT;
        return rv;
    };
    return SlotCall(slot, checksAndHotplug, [&](Reader &r, int token) -> CK_RV {
        CK_RV rv = OpenToken(function, r, token);
        return rv != CKR_OK ? rv : body(r, token);
    });
}

// The session, with its card still the one it was opened on; body(Session &,
// Reader &). For the functions without a failure switch.
template <class Body> CK_RV SessionCall(CK_SESSION_HANDLE h, Body &&body)
{
    Guard g(g_lock);
    Session *s = nullptr;
    Reader *r = nullptr;
    CK_RV rv = GetSession(h, s, r);
    return rv != CKR_OK ? rv : body(*s, *r);
}

// The session, checks(Session &, Reader &), the failure switch of |function|
// on the session's token, body(Session &, Reader &).
template <class Checks, class Body>
CK_RV SessionCall(const char *function, CK_SESSION_HANDLE h, Checks &&checks, Body &&body)
{
    return SessionCall(h, [&](Session &s, Reader &r) -> CK_RV {
        CK_RV rv = checks(s, r);
        if (rv == CKR_OK)
            rv = Switch(r, function, s.token);
        return rv != CKR_OK ? rv : body(s, r);
    });
}

// SessionCall, with the token's objects read from the card before body.
template <class Checks, class Body>
CK_RV ObjectsCall(const char *function, CK_SESSION_HANDLE h, Checks &&checks, Body &&body)
{
    return SessionCall(function, h, checks, [&](Session &s, Reader &r) -> CK_RV {
        CK_RV rv = EnsureObjects(r, s.token);
        return rv != CKR_OK ? rv : body(s, r);
    });
}

// Hands out a list the PKCS#11 way: its length alone when |out| is null,
// CKR_BUFFER_TOO_SMALL (with the length) when *|count| is short.
template <class T> CK_RV ReturnList(const std::vector<T> &list, T *out, CK_ULONG_PTR count)
{
    CK_ULONG n = static_cast<CK_ULONG>(list.size());
    if (!out) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(list.begin(), list.end(), out);
    *count = n;
    return CKR_OK;
}

} // namespace eidkd
