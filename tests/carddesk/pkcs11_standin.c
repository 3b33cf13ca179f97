/* Small PKCS#11 modules for CardDesk's module binding tests; the behaviour is
 * chosen at compile time:
 *   STANDIN_GOOD                 C_GetFunctionList and C_Initialize succeed
 *   STANDIN_NO_ENTRY             no C_GetFunctionList at all
 *   STANDIN_LIST_FAILS           C_GetFunctionList returns CKR_FUNCTION_FAILED
 *   STANDIN_INIT_FAILS_ONCE      the first C_Initialize returns CKR_DEVICE_ERROR
 *   STANDIN_ALREADY_INITIALIZED  C_Initialize returns CKR_CRYPTOKI_ALREADY_INITIALIZED
 *   STANDIN_NULL_LIST            C_GetFunctionList returns CKR_OK and no list
 *   STANDIN_SLOTS_VANISH         two slots with a card are counted, but the list
 *                                itself comes back empty (the card was pulled)
 *   STANDIN_CANT_LOCK            C_Initialize refuses to lock with the system's
 *                                primitives (CKR_CANT_LOCK), and accepts no
 *                                arguments
 * Apart from that they know no reader and no card: no slots, no slot events.
 * When CARDDESK_TEST_MODULE_LOG names a file, the module appends a line to it
 * when it is loaded and unloaded and for each C_Initialize (with its
 * arguments: NULL, CKF_OS_LOCKING_OK, or other) and C_Finalize. */

#include <p11-kit/pkcs11.h>

#include <stdio.h>
#include <stdlib.h>

static void record(const char *what)
{
    const char *path = getenv("CARDDESK_TEST_MODULE_LOG");
    if (path == NULL || *path == '\0')
        return;
    FILE *f = fopen(path, "a");
    if (f != NULL) {
        fprintf(f, "%s\n", what);
        fclose(f);
    }
}

__attribute__((constructor)) static void on_load(void)
{
    record("load");
}
__attribute__((destructor)) static void on_unload(void)
{
    record("unload");
}

#ifdef STANDIN_NO_ENTRY

/* A library that is not a PKCS#11 module. */
__attribute__((visibility("default"))) int standin_not_a_module(void)
{
    return 0;
}

#else

static int initialize_calls;

static CK_RV standin_initialize(CK_VOID_PTR args)
{
    const CK_C_INITIALIZE_ARGS *arguments = args;
    const int os_locking = arguments != NULL && arguments->flags == CKF_OS_LOCKING_OK
                           && arguments->CreateMutex == NULL && arguments->pReserved == NULL;
    record(arguments == NULL ? "C_Initialize(NULL)"
           : os_locking      ? "C_Initialize(CKF_OS_LOCKING_OK)"
                             : "C_Initialize(other)");
    ++initialize_calls;
#if defined(STANDIN_CANT_LOCK)
    return arguments == NULL ? CKR_OK : CKR_CANT_LOCK;
#elif defined(STANDIN_INIT_FAILS_ONCE)
    return initialize_calls == 1 ? CKR_DEVICE_ERROR : CKR_OK;
#elif defined(STANDIN_ALREADY_INITIALIZED)
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
#else
    return CKR_OK;
#endif
}

static CK_RV standin_finalize(CK_VOID_PTR reserved)
{
    (void)reserved;
    record("C_Finalize");
    return CKR_OK;
}

static CK_RV standin_get_slot_list(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
#ifdef STANDIN_SLOTS_VANISH
    if (present && list == NULL) {
        *count = 2;
        return CKR_OK;
    }
#endif
    (void)present;
    (void)list;
    *count = 0;
    return CKR_OK;
}

static CK_RV standin_get_slot_info(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info)
{
    (void)slot;
    (void)info;
    return CKR_SLOT_ID_INVALID;
}

static CK_RV standin_wait_for_slot_event(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved)
{
    (void)flags;
    (void)slot;
    (void)reserved;
    return CKR_NO_EVENT;
}

static CK_FUNCTION_LIST function_list = {
    .version = {2, 20},
    .C_Initialize = standin_initialize,
    .C_Finalize = standin_finalize,
    .C_GetSlotList = standin_get_slot_list,
    .C_GetSlotInfo = standin_get_slot_info,
    .C_WaitForSlotEvent = standin_wait_for_slot_event,
};

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
#if defined(STANDIN_LIST_FAILS)
    (void)list;
    (void)function_list;
    return CKR_FUNCTION_FAILED;
#elif defined(STANDIN_NULL_LIST)
    (void)function_list;
    *list = NULL;
    return CKR_OK;
#else
    *list = &function_list;
    return CKR_OK;
#endif
}

#endif
