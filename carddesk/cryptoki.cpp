// Names of the PKCS#11 v2.20 return codes.

#include "cryptoki.h"

#include <wx/intl.h>

#include <cwchar>

namespace {

// The return values of PKCS#11 v2.20 in ascending order, without
// CKR_VENDOR_DEFINED. CKlist and CKnames match index by index.
// clang-format off
#define CARDDESK_CKR_TABLE(X)                                                                      \
    X(CKR_OK) X(CKR_CANCEL) X(CKR_HOST_MEMORY) X(CKR_SLOT_ID_INVALID) X(CKR_GENERAL_ERROR)         \
    X(CKR_FUNCTION_FAILED) X(CKR_ARGUMENTS_BAD) X(CKR_NO_EVENT) X(CKR_NEED_TO_CREATE_THREADS)     \
    X(CKR_CANT_LOCK) X(CKR_ATTRIBUTE_READ_ONLY) X(CKR_ATTRIBUTE_SENSITIVE)                        \
    X(CKR_ATTRIBUTE_TYPE_INVALID) X(CKR_ATTRIBUTE_VALUE_INVALID) X(CKR_DATA_INVALID)              \
    X(CKR_DATA_LEN_RANGE) X(CKR_DEVICE_ERROR) X(CKR_DEVICE_MEMORY) X(CKR_DEVICE_REMOVED)          \
    X(CKR_ENCRYPTED_DATA_INVALID) X(CKR_ENCRYPTED_DATA_LEN_RANGE) X(CKR_FUNCTION_CANCELED)        \
    X(CKR_FUNCTION_NOT_PARALLEL) X(CKR_FUNCTION_NOT_SUPPORTED) X(CKR_KEY_HANDLE_INVALID)          \
    X(CKR_KEY_SIZE_RANGE) X(CKR_KEY_TYPE_INCONSISTENT) X(CKR_KEY_NOT_NEEDED) X(CKR_KEY_CHANGED)   \
    X(CKR_KEY_NEEDED) X(CKR_KEY_INDIGESTIBLE) X(CKR_KEY_FUNCTION_NOT_PERMITTED)                   \
    X(CKR_KEY_NOT_WRAPPABLE) X(CKR_KEY_UNEXTRACTABLE) X(CKR_MECHANISM_INVALID)                    \
    X(CKR_MECHANISM_PARAM_INVALID) X(CKR_OBJECT_HANDLE_INVALID) X(CKR_OPERATION_ACTIVE)           \
    X(CKR_OPERATION_NOT_INITIALIZED) X(CKR_PIN_INCORRECT) X(CKR_PIN_INVALID) X(CKR_PIN_LEN_RANGE) \
    X(CKR_PIN_EXPIRED) X(CKR_PIN_LOCKED) X(CKR_SESSION_CLOSED) X(CKR_SESSION_COUNT)               \
    X(CKR_SESSION_HANDLE_INVALID) X(CKR_SESSION_PARALLEL_NOT_SUPPORTED) X(CKR_SESSION_READ_ONLY)  \
    X(CKR_SESSION_EXISTS) X(CKR_SESSION_READ_ONLY_EXISTS) X(CKR_SESSION_READ_WRITE_SO_EXISTS)     \
    X(CKR_SIGNATURE_INVALID) X(CKR_SIGNATURE_LEN_RANGE) X(CKR_TEMPLATE_INCOMPLETE)                \
    X(CKR_TEMPLATE_INCONSISTENT) X(CKR_TOKEN_NOT_PRESENT) X(CKR_TOKEN_NOT_RECOGNIZED)             \
    X(CKR_TOKEN_WRITE_PROTECTED) X(CKR_UNWRAPPING_KEY_HANDLE_INVALID)                             \
    X(CKR_UNWRAPPING_KEY_SIZE_RANGE) X(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT)                      \
    X(CKR_USER_ALREADY_LOGGED_IN) X(CKR_USER_NOT_LOGGED_IN) X(CKR_USER_PIN_NOT_INITIALIZED)       \
    X(CKR_USER_TYPE_INVALID) X(CKR_USER_ANOTHER_ALREADY_LOGGED_IN) X(CKR_USER_TOO_MANY_TYPES)     \
    X(CKR_WRAPPED_KEY_INVALID) X(CKR_WRAPPED_KEY_LEN_RANGE) X(CKR_WRAPPING_KEY_HANDLE_INVALID)    \
    X(CKR_WRAPPING_KEY_SIZE_RANGE) X(CKR_WRAPPING_KEY_TYPE_INCONSISTENT)                          \
    X(CKR_RANDOM_SEED_NOT_SUPPORTED) X(CKR_RANDOM_NO_RNG) X(CKR_DOMAIN_PARAMS_INVALID)            \
    X(CKR_BUFFER_TOO_SMALL) X(CKR_SAVED_STATE_INVALID) X(CKR_INFORMATION_SENSITIVE)               \
    X(CKR_STATE_UNSAVEABLE) X(CKR_CRYPTOKI_NOT_INITIALIZED) X(CKR_CRYPTOKI_ALREADY_INITIALIZED)   \
    X(CKR_MUTEX_BAD) X(CKR_MUTEX_NOT_LOCKED) X(CKR_FUNCTION_REJECTED)
// clang-format on

#define CARDDESK_CKR_VALUE(name) name,
// The name as written in the table, not the value it expands to.
#define CARDDESK_CKR_STRING(name) L## #name,

// Both arrays expand the same table in the same order, so entry i of CKlist is the value whose
// name is entry i of CKnames; adding or moving an entry in the table keeps the two aligned.
const CK_RV CKlist[] = {CARDDESK_CKR_TABLE(CARDDESK_CKR_VALUE)};
// Each entry is the wide string of the identifier itself, so X(CKR_PIN_LOCKED) gives
// L"CKR_PIN_LOCKED".
const wchar_t *const CKnames[] = {CARDDESK_CKR_TABLE(CARDDESK_CKR_STRING)};

// Must equal the number of table entries; the two checks below stop the build when an entry is
// added or removed without changing this count.
constexpr unsigned kCodeCount = 85;
static_assert(sizeof CKlist / sizeof CKlist[0] == kCodeCount, "PKCS#11 v2.20 has 85 return codes");
static_assert(sizeof CKnames / sizeof CKnames[0] == kCodeCount, "one name per return code");

// Holds the text for a value that is not in the table; one buffer serves every call, so each such
// call overwrites the text an earlier one returned.
wchar_t g_unknownCode[256];

} // namespace

// Gives a wide name for a PKCS#11 return value: a translated phrase for CKR_OK, the table's
// identifier for any other listed value, or the value in hexadecimal otherwise.
const wchar_t *CK_RVtoName(CK_RV rv)
{
    // CKR_OK is handled before the table, so the user reads a translated phrase instead of the
    // identifier that the table also holds for it.
    if (rv == CKR_OK)
        return _("No error").wc_str();
    // A linear search over all entries that returns the first name whose value matches.
    for (unsigned i = 0; i < kCodeCount; ++i)
        if (CKlist[i] == rv)
            return CKnames[i];
    // A value that is not listed, such as a vendor-defined one, is written as 0x and at least
    // eight zero-padded upper-case hex digits: 0x1A gives "0x0000001A".
    std::swprintf(g_unknownCode, sizeof g_unknownCode / sizeof g_unknownCode[0], L"0x%.8lX",
                  static_cast<unsigned long>(rv));
    return g_unknownCode;
}
