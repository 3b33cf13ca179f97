// Signing with the token's private key on the card. The card has no other
// cryptographic functions: encryption, decryption, digests, verification and
// random numbers are not supported (function_list.cpp).

#include <cstring>

#include "card_sequence.h"
#include "entry.h"
#include "mechanisms.h"
#include "token_objects.h"

using namespace eidkd;

namespace {

// Signs |data| with the key of the session's operation, which ends here
// unless only the signature's length was asked for.
CK_RV DoSign(Session &s, Reader &r, const Bytes &data, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen)
{
    Object *key = ObjectOf(r, s.token, s.sign.key);
    // A handle that no longer names an object ends the operation, so the session can start a new
    // C_SignInit.
    if (!key) {
        s.sign = SignState();
        return CKR_KEY_HANDLE_INVALID;
    }
    CK_ULONG need = SignatureLength(*key);
    // A length query leaves the operation active, so the caller can call again with a buffer.
    if (!sig) {
        *sigLen = need;
        return CKR_OK;
    }
    // A buffer that is too small also keeps the operation active and reports the length needed.
    if (*sigLen < need) {
        *sigLen = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    uint8_t cardMech = 0;
    Bytes payload;
    SignInput(s.sign.mech, data, cardMech, payload);
    // The card's mechanism byte is placed in front of the prepared input, and the two together
    // form the command data.
    payload.insert(payload.begin(), cardMech);
    Response resp;
    uint8_t ref = key->ref;
    CK_RV rv = WithCard(r, [&](CardLink &link) {
        return Run(link, 0x80, kInsSign, static_cast<uint8_t>(s.token), ref, payload, true, resp);
    });
    // The operation is cleared whatever the card answered, so every attempt that reaches the card
    // ends it.
    s.sign = SignState();
    if (rv != CKR_OK)
        return rv;
    if (resp.sw == kSwSecurity)
        return CKR_USER_NOT_LOGGED_IN;
    if (resp.sw == kSwWrongData)
        return CKR_DATA_LEN_RANGE;
    if (!resp.ok())
        return CKR_DEVICE_ERROR;
    // A reply longer than the caller's buffer is reported as a device error and is not copied.
    if (resp.data.size() > *sigLen)
        return CKR_DEVICE_ERROR;
    memcpy(sig, resp.data.data(), resp.data.size());
    *sigLen = static_cast<CK_ULONG>(resp.data.size());
    return CKR_OK;
}

} // namespace

EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey)
{
    auto checks = [&](Session &s, Reader &) {
        if (!pMechanism)
            return CKR_ARGUMENTS_BAD;
        // A second init while an operation is active is refused.
        return s.sign.active ? CKR_OPERATION_ACTIVE : CKR_OK;
    };
    return ObjectsCall("C_SignInit", hSession, checks, [&](Session &s, Reader &r) {
        const Object *key = ObjectOf(r, s.token, hKey);
        if (!key || key->cls != CKO_PRIVATE_KEY)
            return CKR_KEY_HANDLE_INVALID;
        CK_MECHANISM_TYPE m = pMechanism->mechanism;
        if (!IsRsaMechanism(m) && !IsEcMechanism(m))
            return CKR_MECHANISM_INVALID;
        // An RSA key needs an RSA mechanism and a non-RSA key needs an EC one. Any other pairing
        // is inconsistent.
        if ((key->keyType == CKK_RSA) != IsRsaMechanism(m))
            return CKR_KEY_TYPE_INCONSISTENT;
        // The login is checked at init, so no operation begins without a user login. An SO login
        // does not qualify.
        if (r.tokens[s.token].login != Login::User)
            return CKR_USER_NOT_LOGGED_IN;
        // Resetting the state first drops any data buffered by an earlier operation.
        s.sign = SignState();
        s.sign.active = true;
        s.sign.mech = m;
        s.sign.key = hKey;
        return CKR_OK;
    });
}

EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return SessionCall(hSession, [&](Session &s, Reader &r) {
        // A null data pointer is accepted only when the length is zero.
        if (!pulSignatureLen || (ulDataLen && !pData))
            return CKR_ARGUMENTS_BAD;
        if (!s.sign.active)
            return CKR_OPERATION_NOT_INITIALIZED;
        // The failure switch, here rather than in the opening: meeting it ends the operation.
        CK_RV rv = Switch(r, "C_Sign", s.token);
        if (rv != CKR_OK) {
            s.sign = SignState();
            return rv;
        }
        // Data buffered by earlier C_SignUpdate calls comes first, so a C_Sign that follows
        // updates signs the whole concatenation.
        Bytes data = s.sign.buffered;
        if (ulDataLen)
            data.insert(data.end(), pData, pData + ulDataLen);
        return DoSign(s, r, data, pSignature, pulSignatureLen);
    });
}

EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return SessionCall(hSession, [&](Session &s, Reader &) {
        if (!s.sign.active)
            return CKR_OPERATION_NOT_INITIALIZED;
        if (ulPartLen && !pPart)
            return CKR_ARGUMENTS_BAD;
        // Parts are only buffered here. The card receives the whole message at C_SignFinal or
        // C_Sign.
        if (ulPartLen)
            s.sign.buffered.insert(s.sign.buffered.end(), pPart, pPart + ulPartLen);
        return CKR_OK;
    });
}

EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                         CK_ULONG_PTR pulSignatureLen)
{
    return SessionCall(hSession, [&](Session &s, Reader &r) {
        if (!pulSignatureLen)
            return CKR_ARGUMENTS_BAD;
        if (!s.sign.active)
            return CKR_OPERATION_NOT_INITIALIZED;
        // Only the buffered parts are signed, and DoSign decides whether the operation ends.
        Bytes data = s.sign.buffered;
        return DoSign(s, r, data, pSignature, pulSignatureLen);
    });
}
