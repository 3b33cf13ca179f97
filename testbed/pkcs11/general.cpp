// General-purpose functions: initialising and finalising the library, and its information.

#include <cstring>

#include "entry.h"
#include "readers.h"

using namespace eidkd;

// Holds the lock for the whole call and refuses a second initialisation.
EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    Guard g(g_lock);
    if (g_initialized)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (pInitArgs) {
        auto *args = static_cast<CK_C_INITIALIZE_ARGS *>(pInitArgs);
        if (args->pReserved)
            return CKR_ARGUMENTS_BAD;
    }
    // Without a context, Refresh finds no readers.
    if (!EstablishContext()) {
        // No PC/SC service: the module works, with no slots.
        Trace("no PC/SC context");
    }
    Refresh(true);
    // A firing switch on any card makes initialisation fail. Readers, card state and the context
    // are dropped, and the module stays uninitialised, so C_Initialize can be called again.
    CK_RV rv = SwitchAll("C_Initialize");
    if (rv != CKR_OK) {
        for (auto &r : g_readers)
            CardChanged(*r);
        g_readers.clear();
        if (g_ctx)
            SCardReleaseContext(g_ctx);
        g_ctx = 0;
        return rv;
    }
    // Events recorded while taking stock are discarded.
    g_events.clear();
    g_initialized = true;
    return CKR_OK;
}

EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    if (pReserved)
        return CKR_ARGUMENTS_BAD;
    // Sessions go first. Then both tokens of each reader are logged out on the card before the
    // reader is disconnected.
    return LibraryCall([] {
        g_sessions.clear();
        for (auto &r : g_readers) {
            for (int t = 0; t < 2; ++t)
                LogoutToken(*r, t);
            Disconnect(*r);
        }
        g_readers.clear();
        g_events.clear();
        if (g_ctx)
            SCardReleaseContext(g_ctx);
        g_ctx = 0;
        g_initialized = false;
        return CKR_OK;
    });
}

EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    return LibraryCall([&] {
        if (!pInfo)
            return CKR_ARGUMENTS_BAD;
        // Zeroing first leaves flags and reserved parts at zero; the text fields are then
        // blank-padded with no NUL.
        memset(pInfo, 0, sizeof *pInfo);
        pInfo->cryptokiVersion.major = 2;
        pInfo->cryptokiVersion.minor = 20;
        Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Kaldor eID");
        Pad(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "eID-KD PKCS#11 module");
        pInfo->libraryVersion.major = 1;
        pInfo->libraryVersion.minor = 0;
        return CKR_OK;
    });
}
