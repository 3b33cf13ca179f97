// The function list; what the card cannot do answers CKR_FUNCTION_NOT_SUPPORTED.

#include "entry.h"

namespace {

// The primary template is left undefined, so only the function-pointer specialisation below can be
// used; NOT_SUPPORTED does not compile for a name whose CK_C_ type is not a function returning
// CK_RV.
template <typename F> struct Unsupported;
// Deduces the parameter list from the CK_C_ pointer type, so each stub has exactly the signature
// its table slot needs and ignores its arguments.
template <typename... A> struct Unsupported<CK_RV (*)(A...)> {
    static CK_RV Call(A...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};
#define NOT_SUPPORTED(name) &Unsupported<CK_C_##name>::Call

// The module runs only serial sessions, so the two legacy parallel-function queries answer
// CKR_FUNCTION_NOT_PARALLEL.
CK_RV GetFunctionStatus(CK_SESSION_HANDLE)
{
    return CKR_FUNCTION_NOT_PARALLEL;
}
CK_RV CancelFunction(CK_SESSION_HANDLE)
{
    return CKR_FUNCTION_NOT_PARALLEL;
}

// The entries follow the CK_FUNCTION_LIST member order after the version field. Moving or dropping
// one would shift every later function pointer for the callers.
CK_FUNCTION_LIST g_functions = {
    {2, 20},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    NOT_SUPPORTED(InitToken),
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    NOT_SUPPORTED(GetOperationState),
    NOT_SUPPORTED(SetOperationState),
    C_Login,
    C_Logout,
    NOT_SUPPORTED(CreateObject),
    NOT_SUPPORTED(CopyObject),
    NOT_SUPPORTED(DestroyObject),
    NOT_SUPPORTED(GetObjectSize),
    C_GetAttributeValue,
    NOT_SUPPORTED(SetAttributeValue),
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    NOT_SUPPORTED(EncryptInit),
    NOT_SUPPORTED(Encrypt),
    NOT_SUPPORTED(EncryptUpdate),
    NOT_SUPPORTED(EncryptFinal),
    NOT_SUPPORTED(DecryptInit),
    NOT_SUPPORTED(Decrypt),
    NOT_SUPPORTED(DecryptUpdate),
    NOT_SUPPORTED(DecryptFinal),
    NOT_SUPPORTED(DigestInit),
    NOT_SUPPORTED(Digest),
    NOT_SUPPORTED(DigestUpdate),
    NOT_SUPPORTED(DigestKey),
    NOT_SUPPORTED(DigestFinal),
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    NOT_SUPPORTED(SignRecoverInit),
    NOT_SUPPORTED(SignRecover),
    NOT_SUPPORTED(VerifyInit),
    NOT_SUPPORTED(Verify),
    NOT_SUPPORTED(VerifyUpdate),
    NOT_SUPPORTED(VerifyFinal),
    NOT_SUPPORTED(VerifyRecoverInit),
    NOT_SUPPORTED(VerifyRecover),
    NOT_SUPPORTED(DigestEncryptUpdate),
    NOT_SUPPORTED(DecryptDigestUpdate),
    NOT_SUPPORTED(SignEncryptUpdate),
    NOT_SUPPORTED(DecryptVerifyUpdate),
    NOT_SUPPORTED(GenerateKey),
    NOT_SUPPORTED(GenerateKeyPair),
    NOT_SUPPORTED(WrapKey),
    NOT_SUPPORTED(UnwrapKey),
    NOT_SUPPORTED(DeriveKey),
    NOT_SUPPORTED(SeedRandom),
    NOT_SUPPORTED(GenerateRandom),
    GetFunctionStatus,
    CancelFunction,
    C_WaitForSlotEvent,
};

} // namespace

// Hands out the one static table and needs no prior C_Initialize; only a null out-pointer is
// refused.
EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    if (!ppFunctionList)
        return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &g_functions;
    return CKR_OK;
}
