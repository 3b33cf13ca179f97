// The PKCS#11 calls that the PIN operations share: a login that ends
// another one first, and an operation made while logged in.

#include "pin_dialogs.h"

#include "pkcs11_handles.h"

// Logs in a second time after one C_Logout when the token says this user or another is already
// logged in, and returns that second C_Login's code. Any other first answer, CKR_OK included, is
// returned unchanged.
CK_RV LoginEndingOtherLogins(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                             CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length)
{
    CK_RV rv = functions->C_Login(session, user, pin, length);
    if (rv == CKR_USER_ALREADY_LOGGED_IN || rv == CKR_USER_ANOTHER_ALREADY_LOGGED_IN) {
        functions->C_Logout(session);
        rv = functions->C_Login(session, user, pin, length);
    }
    return rv;
}

LoggedInResult CallLoggedIn(CK_FUNCTION_LIST_PTR functions, CK_SLOT_ID slot, CK_USER_TYPE user,
                            eidkd::WipedBytes &secret,
                            const std::function<CK_RV(CK_SESSION_HANDLE)> &operation)
{
    LoggedInResult result;
    eidkd::Pkcs11Session session(functions);
    result.open = session.Open(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    if (result.open != CKR_OK)
        return result;
    // The secret's bytes are passed in place, with their count as the PIN length. result.operation
    // is set only after a successful login, so its value counts only when result.login is CKR_OK.
    result.login = LoginEndingOtherLogins(functions, session.Get(), user, secret.get().data(),
                                          secret.get().size());
    if (result.login == CKR_OK) {
        result.operation = operation(session.Get());
        functions->C_Logout(session.Get());
    }
    return result;
}
