// The module's shared state: the readers with their cards' tokens, the open
// sessions and the pending slot events. All of it sits behind one recursive
// lock; the library is loaded twice in CardDesk (directly and through the
// engine), and both loads share it.
#pragma once

#include <p11-kit/pkcs11.h>
#include <winscard.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "card.h"

namespace eidkd {

// The slot that stands for "a reader may come" (EIDKD_PKCS11_HOTPLUG_SLOT).
constexpr CK_SLOT_ID kHotplugSlot = 0x7FFF0000UL;
// C_OpenSession flag: C_SetPIN on this session changes the PUK.
constexpr CK_FLAGS kVendorPukSession = 0x80000000UL;

enum class Login { None, User, SO };

struct Object {
    CK_OBJECT_CLASS cls = 0;
    uint8_t ref = 0; // object reference on the card
    Bytes id;
    std::string label;
    size_t size = 0;
    CK_KEY_TYPE keyType = CKK_RSA;
    bool loaded = false;
    Bytes value; // certificate DER, or the key's SubjectPublicKeyInfo
    // Derived attributes.
    Bytes subject, issuer, serial;
    bool isCa = false;
    Bytes modulus, exponent, ecParams, ecPoint;
    CK_ULONG modulusBits = 0;
};

struct TokenState {
    Login login = Login::None;
    bool objectsRead = false;
    std::vector<Object> objects;
};

// Every PC/SC reader gives two slots (first and second token of the card),
// with identifiers that stay the same for a reader name as long as the
// library is loaded.
struct Reader {
    std::string name;
    CK_SLOT_ID base = 0;
    bool seen = false;
    bool present = false;
    DWORD eventCount = 0;
    SCARDHANDLE handle = 0;
    bool connected = false;
    DWORD protocol = 0;
    bool checkChannel = true; // ask the card whether a contactless channel is needed
    bool switchesRead = false;
    std::set<std::string> switches;
    TokenState tokens[2];
    unsigned generation = 0;
};

struct FindState {
    bool active = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t pos = 0;
};

struct SignState {
    bool active = false;
    CK_MECHANISM_TYPE mech = 0;
    CK_OBJECT_HANDLE key = 0;
    Bytes buffered;
};

struct Session {
    CK_SLOT_ID slot = 0;
    std::string reader;
    int token = 0;
    unsigned generation = 0;
    CK_FLAGS flags = 0;
    FindState find;
    SignState sign;
};

extern std::recursive_mutex g_lock;
extern bool g_initialized;
extern SCARDCONTEXT g_ctx;
extern std::vector<std::unique_ptr<Reader>> g_readers;
extern std::map<std::string, CK_SLOT_ID> g_slotBases; // kept for the life of the library
extern CK_SLOT_ID g_nextBase;
extern std::deque<CK_SLOT_ID> g_events;
extern std::map<CK_SESSION_HANDLE, Session> g_sessions;
extern CK_SESSION_HANDLE g_nextSession;

using Guard = std::lock_guard<std::recursive_mutex>;

inline CK_RV CheckInit()
{
    return g_initialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

// One line "eidkd-pkcs11: ..." on stderr while EIDKD_PKCS11_DEBUG is set.
void Trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

bool HotplugSlotWanted();

// Copies |text| into a fixed-size PKCS#11 text field, cut or padded with blanks.
void Pad(CK_UTF8CHAR *field, size_t size, const std::string &text);

} // namespace eidkd
