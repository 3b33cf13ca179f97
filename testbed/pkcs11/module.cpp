// eidkd-pkcs11.so: PKCS#11 v2.20 over PC/SC to the eID card's token applet.
//
// Every PC/SC reader gives two slots (first and second token of the card),
// with identifiers that stay the same for a reader name as long as the
// library is loaded. All state sits behind one recursive lock; the library is
// loaded twice in CardDesk (directly and through the engine), and both loads
// share it.

#include <p11-kit/pkcs11.h>
#include <winscard.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "can_road.h"
#include "card.h"

// Gives the entry points C linkage and default visibility, so they can be looked up by name in the
// shared object.
#define EXPORT extern "C" __attribute__((visibility("default")))

using namespace eidkd;

namespace {

// Slot ID of the virtual slot, offered only when EIDKD_PKCS11_HOTPLUG_SLOT is set; it never holds
// a token. Reader slots are handed out in pairs counting up from 0.
constexpr CK_SLOT_ID kHotplugSlot = 0x7FFF0000UL;
// Vendor session flag read by C_SetPIN: a session opened with it changes the PUK instead of the
// user PIN.
constexpr CK_FLAGS kVendorPukSession = 0x80000000UL;
// Handed to RunCanRoad as the number of CAN tries for a contactless card.
constexpr int kCanAttempts = 3;

// One login per token at a time. It is kept in TokenState and set back to None on card change,
// card reset or logout.
enum class Login { None, User, SO };

// One entry of a token's object list as the card reports it. It is filled from the list record,
// then from its value read off the card. A private key also appears a second time as a public-key
// copy.
struct Object {
    CK_OBJECT_CLASS cls = 0;
    uint8_t ref = 0; // object reference on the card
    Bytes id;
    std::string label;
    // Byte length of the value on the card, taken from the list record; ReadValue reads until it
    // has this many bytes.
    size_t size = 0;
    CK_KEY_TYPE keyType = CKK_RSA;
    // Set once ReadValue holds the full value, even if parsing it gave no derived attributes.
    bool loaded = false;
    Bytes value; // certificate DER, or the key's SubjectPublicKeyInfo
    // Derived attributes.
    Bytes subject, issuer, serial;
    // From X509_check_ca; it makes CKA_CERTIFICATE_CATEGORY 2 for a CA and 1 otherwise.
    bool isCa = false;
    // Modulus and exponent are big-endian with no leading zeros. ecPoint is the point wrapped in a
    // DER OCTET STRING header.
    Bytes modulus, exponent, ecParams, ecPoint;
    // Bit size from OpenSSL; SignatureLength derives the RSA signature size from it.
    CK_ULONG modulusBits = 0;
};

// What the module knows about one of the card's two tokens; CardChanged resets it as a whole.
struct TokenState {
    Login login = Login::None;
    // Set only after EnsureObjects has read the whole list and every value without error.
    bool objectsRead = false;
    std::vector<Object> objects;
};

// One PC/SC reader and the card in it. It is owned by g_readers and dropped when the reader
// disappears from the PC/SC list.
struct Reader {
    std::string name;
    // Slot ID of token 0; token 1 is base + 1. It comes from g_slotBases, so a reader that comes
    // back gets the same pair.
    CK_SLOT_ID base = 0;
    // False until the first status look after the reader appeared; that look records the state
    // instead of comparing it.
    bool seen = false;
    // Card present and not mute at the last Refresh.
    bool present = false;
    // Event count from the last look; a change while a card is still present means it was swapped.
    DWORD eventCount = 0;
    SCARDHANDLE handle = 0;
    // Tells whether handle is valid; Disconnect clears both.
    bool connected = false;
    DWORD protocol = 0;
    bool checkChannel = true; // ask the card whether a contactless channel is needed
    // switches holds meaning only while this is set; CardChanged clears both, so a new card's
    // profile is read again.
    bool switchesRead = false;
    std::set<std::string> switches;
    TokenState tokens[2];
    // Raised on every card change. Sessions record it, and GetSession fails a session whose value
    // differs.
    unsigned generation = 0;
};

// The result of one C_FindObjectsInit: handles matched at init, and the position of the next one
// C_FindObjects hands out.
struct FindState {
    bool active = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t pos = 0;
};

// Pending signature of a session; buffered collects C_SignUpdate parts until C_Sign or C_SignFinal
// sends them.
struct SignState {
    bool active = false;
    CK_MECHANISM_TYPE mech = 0;
    CK_OBJECT_HANDLE key = 0;
    Bytes buffered;
};

// Names its reader and card generation instead of holding a pointer, so the session outlives a
// rebuilt reader list but not a card change.
struct Session {
    // Used to report the slot and to match sessions in C_GetTokenInfo counts and
    // C_CloseAllSessions.
    CK_SLOT_ID slot = 0;
    std::string reader;
    int token = 0;
    unsigned generation = 0;
    // Flags from C_OpenSession; later code reads only CKF_RW_SESSION, CKF_SERIAL_SESSION and
    // kVendorPukSession.
    CK_FLAGS flags = 0;
    FindState find;
    SignState sign;
};

// Taken by each entry point through Guard. It is recursive, so a path that locks again on the same
// thread does not deadlock.
std::recursive_mutex g_lock;
bool g_initialized = false;
// PC/SC context; 0 means none. EstablishContext checks it and renews it when needed.
SCARDCONTEXT g_ctx = 0;
std::vector<std::unique_ptr<Reader>> g_readers;
std::map<std::string, CK_SLOT_ID> g_slotBases; // kept for the life of the library
// Next free slot pair; it grows by 2 for each new reader name and never goes back, not even in
// C_Finalize.
CK_SLOT_ID g_nextBase = 0;
// Slot IDs waiting for C_WaitForSlotEvent, two per card change (one for each token slot).
std::deque<CK_SLOT_ID> g_events;
std::map<CK_SESSION_HANDLE, Session> g_sessions;
// Only counts up, and C_Finalize does not reset it, so handles are not handed out twice while the
// library is loaded.
CK_SESSION_HANDLE g_nextSession = 1;

// Read once: the static keeps the first answer, so setting EIDKD_PKCS11_DEBUG later has no effect.
bool Debug()
{
    static const bool on = getenv("EIDKD_PKCS11_DEBUG") != nullptr;
    return on;
}

// In debug mode, writes one line per call to stderr behind the module's prefix; otherwise does
// nothing.
void Trace(const char *fmt, ...)
{
    if (!Debug())
        return;
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "eidkd-pkcs11: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
}

// True when the variable is set, not empty and not "0". It is read on every call, so it can change
// while the library runs.
bool HotplugSlotWanted()
{
    const char *v = getenv("EIDKD_PKCS11_HOTPLUG_SLOT");
    return v && *v && strcmp(v, "0") != 0;
}

// Fills a fixed PKCS#11 text field with blanks, then copies the text cut to the field size, with
// no NUL, e.g. "ab" in a 4-byte field gives "ab  ".
void Pad(CK_UTF8CHAR *field, size_t size, const std::string &text)
{
    memset(field, ' ', size);
    memcpy(field, text.data(), std::min(size, text.size()));
}

// ---------------------------------------------------------------------------
// Readers and slots

Reader *FindReader(CK_SLOT_ID slot, int *token = nullptr)
{
    // Each reader owns two consecutive IDs; the token number is the offset from base, 0 or 1.
    for (auto &r : g_readers) {
        if (slot == r->base || slot == r->base + 1) {
            if (token)
                *token = static_cast<int>(slot - r->base);
            return r.get();
        }
    }
    return nullptr;
}

Reader *ReaderByName(const std::string &name)
{
    for (auto &r : g_readers)
        if (r->name == name)
            return r.get();
    return nullptr;
}

// Leaves the card as it is for other applications. Calling it when not connected only clears the
// handle.
void Disconnect(Reader &r)
{
    if (r.connected)
        SCardDisconnect(r.handle, SCARD_LEAVE_CARD);
    r.connected = false;
    r.handle = 0;
}

// The card in the reader is gone or another one came: forget everything of it.
void CardChanged(Reader &r)
{
    Disconnect(r);
    // Every session opened on the old card now fails in GetSession.
    r.generation++;
    // A new card must be asked again whether it needs PACE.
    r.checkChannel = true;
    r.switchesRead = false;
    r.switches.clear();
    for (auto &t : r.tokens)
        t = TokenState();
}

// Keeps a context that PC/SC still reports valid; otherwise releases it and asks for a new
// system-scope one.
bool EstablishContext()
{
    if (g_ctx) {
        if (SCardIsValidContext(g_ctx) == SCARD_S_SUCCESS)
            return true;
        SCardReleaseContext(g_ctx);
        g_ctx = 0;
    }
    return SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &g_ctx) == SCARD_S_SUCCESS;
}

// Returns an empty list when there is no context, no reader, or a listing error.
std::vector<std::string> ListReaders()
{
    std::vector<std::string> names;
    if (!EstablishContext())
        return names;
    DWORD size = 0;
    // The first call only asks for the buffer size.
    LONG rc = SCardListReaders(g_ctx, nullptr, nullptr, &size);
    // A context left over from a stopped PC/SC service is replaced once, and the size asked again.
    if (rc == SCARD_E_NO_SERVICE || rc == SCARD_E_INVALID_HANDLE) {
        SCardReleaseContext(g_ctx);
        g_ctx = 0;
        if (!EstablishContext())
            return names;
        rc = SCardListReaders(g_ctx, nullptr, nullptr, &size);
    }
    if (rc != SCARD_S_SUCCESS || size == 0)
        return names;
    std::string buf(size, '\0');
    rc = SCardListReaders(g_ctx, nullptr, &buf[0], &size);
    if (rc != SCARD_S_SUCCESS)
        return names;
    // The buffer holds names each ended by a NUL, with an empty name at the end, e.g. "A\0B\0\0"
    // yields A and B.
    for (size_t i = 0; i < buf.size() && buf[i];) {
        std::string name(buf.c_str() + i);
        i += name.size() + 1;
        names.push_back(name);
    }
    return names;
}

// A card change is reported on both token slots of the reader.
void PushEvent(const Reader &r)
{
    g_events.push_back(r.base);
    g_events.push_back(r.base + 1);
}

// Brings the reader list and card presence up to date; |quiet| records the
// state without slot events (at initialisation).
void Refresh(bool quiet)
{
    std::vector<std::string> names = ListReaders();
    // Readers that went away.
    for (auto it = g_readers.begin(); it != g_readers.end();) {
        if (std::find(names.begin(), names.end(), (*it)->name) == names.end()) {
            if ((*it)->present && !quiet)
                PushEvent(**it);
            CardChanged(**it);
            it = g_readers.erase(it);
        } else {
            ++it;
        }
    }
    // A new reader gets its old slot pair back by name, or the next free pair.
    for (const auto &name : names) {
        if (ReaderByName(name))
            continue;
        auto r = std::make_unique<Reader>();
        r->name = name;
        auto known = g_slotBases.find(name);
        if (known != g_slotBases.end()) {
            r->base = known->second;
        } else {
            r->base = g_nextBase;
            g_nextBase += 2;
            g_slotBases[name] = r->base;
        }
        g_readers.push_back(std::move(r));
    }
    if (g_readers.empty())
        return;
    // All readers are asked at once with SCARD_STATE_UNAWARE and a zero timeout, so the call
    // reports the current state and does not wait.
    std::vector<SCARD_READERSTATE> states(g_readers.size());
    for (size_t i = 0; i < g_readers.size(); ++i) {
        states[i] = SCARD_READERSTATE {};
        states[i].szReader = g_readers[i]->name.c_str();
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    LONG rc = SCardGetStatusChange(g_ctx, 0, states.data(), static_cast<DWORD>(states.size()));
    // On any other error, the presence flags stay as they were.
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT)
        return;
    for (size_t i = 0; i < g_readers.size(); ++i) {
        Reader &r = *g_readers[i];
        DWORD ev = states[i].dwEventState;
        // A mute card counts as absent.
        bool present = (ev & SCARD_STATE_PRESENT) && !(ev & SCARD_STATE_MUTE);
        // The upper 16 bits hold the reader's event count, e.g. ev 0x00030022 gives a count of 3.
        DWORD count = ev >> 16;
        if (!r.seen) {
            // A reader seen for the first time: its card is news unless we are
            // taking stock at initialisation.
            r.seen = true;
            r.present = present;
            r.eventCount = count;
            if (present && !quiet)
                PushEvent(r);
            continue;
        }
        // The event counter also catches a removal and insertion between two looks.
        if (present != r.present || (present && count != r.eventCount)) {
            Trace("reader %s: card %s", r.name.c_str(), present ? "inserted" : "removed");
            if (!quiet)
                PushEvent(r);
            // The old card is forgotten before the new presence and count are stored.
            CardChanged(r);
        }
        r.present = present;
        r.eventCount = count;
    }
}

// ---------------------------------------------------------------------------
// Card sequences

// A command sequence on the card of |r| inside a PC/SC transaction, with the
// token applet selected. A reset card is reconnected and the sequence run
// again; the card's verified secrets are gone after a reset.
template <class F> CK_RV WithCard(Reader &r, F &&body, bool openChannel = true);

CK_RV OpenChannel(Reader &r, CardLink &link);

// Only Removed maps to CKR_DEVICE_REMOVED; every other failure maps to CKR_DEVICE_ERROR.
CK_RV LinkError(LinkResult lr)
{
    switch (lr) {
    case LinkResult::Ok:
        return CKR_OK;
    case LinkResult::Removed:
        return CKR_DEVICE_REMOVED;
    default:
        return CKR_DEVICE_ERROR;
    }
}

// Thrown by Run to unwind out of a sequence when the card was reset; only WithCard catches it.
struct ResetSeen { };

template <class F> CK_RV WithCard(Reader &r, F &&body, bool openChannel)
{
    // Without a card, nothing is attempted.
    if (!r.present)
        return CKR_DEVICE_REMOVED;
    // Up to four rounds. A reset or a link error on the select restarts the whole sequence, body
    // included, so a body must give the same result when run again.
    const int kAttempts = 4;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!r.connected) {
            // Connects on first need, shared, with either protocol; a fresh connection must check
            // the contactless channel again.
            LONG rc = SCardConnect(g_ctx, r.name.c_str(), SCARD_SHARE_SHARED,
                                   SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &r.handle, &r.protocol);
            if (rc != SCARD_S_SUCCESS) {
                Trace("SCardConnect: 0x%08lX", static_cast<unsigned long>(rc));
                return FromPcsc(rc) == LinkResult::Removed ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
            }
            r.connected = true;
            r.checkChannel = true;
        }
        LONG rc = SCardBeginTransaction(r.handle);
        if (rc != SCARD_S_SUCCESS)
            Trace("SCardBeginTransaction: 0x%08lX", static_cast<unsigned long>(rc));
        LinkResult lr = FromPcsc(rc);
        if (lr == LinkResult::Reset) {
            // Another application reset the card: pick it up again, unseen.
            SCardReconnect(r.handle, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           SCARD_LEAVE_CARD, &r.protocol);
            // The reset dropped the card's verified secrets, so the module's logins are cleared to
            // match.
            r.checkChannel = true;
            for (auto &t : r.tokens)
                t.login = Login::None;
            continue;
        }
        // Other transaction failures drop the connection and try again, except for a removed card.
        if (lr != LinkResult::Ok) {
            Disconnect(r);
            if (lr == LinkResult::Removed)
                return CKR_DEVICE_REMOVED;
            continue;
        }
        // From here the transaction is held, and it is ended below whatever the outcome.
        CardLink link(g_ctx, r.handle, r.protocol);
        CK_RV rv;
        bool reset = false;
        // Select the applet first: CardDesk selects others in its own transactions.
        Bytes aid(kMainAid, kMainAid + sizeof kMainAid);
        Response resp;
        // SELECT by AID, with Le; it runs before every sequence.
        lr = link.Command(0x00, 0xA4, 0x04, 0x00, aid, true, resp);
        if (lr != LinkResult::Ok)
            Trace("select: link result %d", static_cast<int>(lr));
        if (lr == LinkResult::Reset) {
            reset = true;
            rv = CKR_DEVICE_ERROR;
        } else if (lr != LinkResult::Ok) {
            rv = LinkError(lr);
        } else if (!resp.ok()) {
            // The applet refused the select, so this is not a card the module serves.
            rv = CKR_TOKEN_NOT_RECOGNIZED;
        } else {
            try {
                // When openChannel is false, the contactless check and any CAN request are
                // skipped; Switch passes false.
                rv = openChannel ? OpenChannel(r, link) : CKR_OK;
                if (rv == CKR_OK)
                    rv = body(link);
            } catch (const ResetSeen &) {
                // A reset seen in OpenChannel or the body ends the transaction, then reconnects
                // below.
                reset = true;
            }
        }
        SCardEndTransaction(r.handle, SCARD_LEAVE_CARD);
        if (lr == LinkResult::Error && attempt + 1 < kAttempts) {
            // A card that has just come in may fail its first exchange: connect afresh.
            Disconnect(r);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Reconnecting with SCARD_LEAVE_CARD keeps the same handle; logins are cleared because the
        // reset dropped them.
        if (reset) {
            SCardReconnect(r.handle, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           SCARD_LEAVE_CARD, &r.protocol);
            r.checkChannel = true;
            for (auto &t : r.tokens)
                t.login = Login::None;
            continue;
        }
        // A removed card also closes the handle, so the next sequence connects afresh.
        if (rv == CKR_DEVICE_REMOVED)
            Disconnect(r);
        return rv;
    }
    // Four rounds passed with no final answer.
    return CKR_DEVICE_ERROR;
}

// Runs one command inside WithCard; a reset seen here restarts the sequence.
CK_RV Run(CardLink &link, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data,
          bool withLe, Response &out, bool secret = false)
{
    LinkResult lr = link.Command(cla, ins, p1, p2, data, withLe, out, secret);
    if (lr == LinkResult::Reset)
        throw ResetSeen();
    return LinkError(lr);
}

// A contactless card opens only after PACE with the right CAN, which the
// CAN request server gets from its cache or from the user.
CK_RV OpenChannel(Reader &r, CardLink &link)
{
    // Already checked or opened on this connection: nothing to do.
    if (!r.checkChannel)
        return CKR_OK;
    Response resp;
    CK_RV rv = Run(link, 0x80, kInsGetState, 0, 0, {}, true, resp);
    if (rv != CKR_OK)
        return rv;
    // The first state byte decides. Bit 0 set with bit 1 clear means a channel is still needed,
    // e.g. 0x01 asks for the CAN while 0x03 and 0x00 do not. A failed status or empty data also
    // means none is needed.
    if (!resp.ok() || resp.data.empty() || !(resp.data[0] & 0x01) || (resp.data[0] & 0x02)) {
        r.checkChannel = false;
        return CKR_OK;
    }
    Trace("reader %s: contactless card, asking for the CAN", r.name.c_str());
    CK_RV failure = CKR_OK;
    // The lambda sends each CAN it is given with PACE (no Le, marked secret) and answers opened,
    // refused or failed.
    CanRoadResult road = RunCanRoad(r.name, kCanAttempts, [&](const std::string &can) {
        Bytes data(can.begin(), can.end());
        Response answer;
        // The copy of the CAN is wiped right after the exchange, whatever the result.
        LinkResult lr = link.Command(0x80, kInsPace, 0, 0, data, false, answer, true);
        OPENSSL_cleanse(data.data(), data.size());
        if (lr != LinkResult::Ok) {
            // A link failure is kept, so the Failed outcome can return its code.
            failure = LinkError(lr);
            return PaceResult::Failed;
        }
        return answer.ok() ? PaceResult::Opened : PaceResult::Refused;
    });
    switch (road) {
    case CanRoadResult::Opened:
        r.checkChannel = false;
        return CKR_OK;
    // The user cancelled the CAN request.
    case CanRoadResult::Cancelled:
        return CKR_FUNCTION_CANCELED;
    case CanRoadResult::Failed:
        return failure != CKR_OK ? failure : CKR_DEVICE_ERROR;
    // Any other outcome leaves the card closed, and it is reported as not recognised.
    default:
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
}

// Failure switches of the card's profile: a function named there returns the
// value the card gives for it (as often as the profile says).
CK_RV Switch(Reader &r, const char *function, int token)
{
    // An empty reader never fails a call.
    if (!r.present)
        return CKR_OK;
    if (!r.switchesRead) {
        std::set<std::string> names;
        CK_RV rv = WithCard(
            r,
            [&](CardLink &link) {
                Response resp;
                CK_RV rv2 = Run(link, 0x80, kInsFailureList, 0, 0, {}, true, resp);
                if (rv2 == CKR_OK && resp.ok()) {
                    std::string text(resp.data.begin(), resp.data.end());
                    size_t start = 0;
                    while (start < text.size()) {
                        size_t end = text.find('\n', start);
                        if (end == std::string::npos)
                            end = text.size();
                        if (end > start)
                            names.insert(text.substr(start, end - start));
                        start = end + 1;
                    }
                }
                return rv2;
            },
            false);
        // A failed read lets this call pass and leaves switchesRead false, so the next call asks
        // again. An applet that refused the select counts as a card without switches.
        if (rv != CKR_OK && rv != CKR_TOKEN_NOT_RECOGNIZED)
            return CKR_OK;
        r.switches = names;
        r.switchesRead = true;
    }
    // Only listed names cost a second card exchange.
    if (!r.switches.count(function))
        return CKR_OK;
    CK_RV result = CKR_OK;
    WithCard(
        r,
        [&](CardLink &link) {
            Response resp;
            Bytes name(function, function + strlen(function));
            // P1 carries the token, 0xFF for the card as a whole; the function name is the command
            // data.
            CK_RV rv = Run(link, 0x80, kInsFailureConsume,
                           static_cast<uint8_t>(token < 0 ? 0xFF : token), 0, name, true, resp);
            // The answer is a big-endian CK_RV, e.g. bytes 00 00 01 00 give 0x100. An error
            // status, another length or a failed exchange leave CKR_OK.
            if (rv == CKR_OK && resp.ok() && resp.data.size() == 4)
                result = static_cast<CK_RV>(resp.data[0]) << 24 | resp.data[1] << 16
                         | resp.data[2] << 8 | resp.data[3];
            return rv;
        },
        false);
    if (result != CKR_OK)
        Trace("%s: failure switch 0x%lX", function, result);
    return result;
}

// Readers are asked in list order and the first switch that fires is returned; readers after it
// are not asked.
CK_RV SwitchAll(const char *function)
{
    for (auto &r : g_readers) {
        CK_RV rv = Switch(*r, function, -1);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// ---------------------------------------------------------------------------
// Token information and objects

struct TokenInfo {
    std::string label, serial;
    bool writeProtected = false, pinPad = false;
    // Defaults used when the card's answer lacks a tag: PIN length 4 to 8, PIN reference 1.
    uint8_t minLen = 4, maxLen = 8, pinRef = 1;
    // Try counters default to 3 of 3, so a missing tag raises no low-count or locked flags.
    uint8_t tries = 3, maxTries = 3, pukTries = 3, pukMax = 3;
};

// Runs inside a WithCard body and reads the TLV answer by tag. A tag too short for its fields is
// skipped, leaving the default; unknown tags are ignored.
CK_RV ReadTokenInfo(CardLink &link, int token, TokenInfo &info)
{
    Response resp;
    CK_RV rv = Run(link, 0x80, kInsTokenInfo, static_cast<uint8_t>(token), 0, {}, true, resp);
    if (rv != CKR_OK)
        return rv;
    if (!resp.ok())
        return CKR_TOKEN_NOT_RECOGNIZED;
    for (const auto &t : ParseTlv(resp.data)) {
        const Bytes &v = t.value;
        switch (t.tag) {
        case 1:
            info.label.assign(v.begin(), v.end());
            break;
        case 2:
            info.serial.assign(v.begin(), v.end());
            break;
        case 3:
            if (v.size() >= 1) {
                // Flag byte: bit 0 is write-protected, bit 1 is PIN pad.
                info.writeProtected = v[0] & 1;
                info.pinPad = v[0] & 2;
            }
            break;
        case 4:
            // Minimum then maximum PIN length.
            if (v.size() >= 2) {
                info.minLen = v[0];
                info.maxLen = v[1];
            }
            break;
        case 5:
            if (v.size() >= 1)
                info.pinRef = v[0];
            break;
        case 6:
            // Tags 6 and 7 give remaining then maximum tries, for the PIN and the PUK.
            if (v.size() >= 2) {
                info.tries = v[0];
                info.maxTries = v[1];
            }
            break;
        case 7:
            if (v.size() >= 2) {
                info.pukTries = v[0];
                info.pukMax = v[1];
            }
            break;
        default:
            break;
        }
    }
    return CKR_OK;
}

// Runs its own card sequence with the channel check, so a contactless card is opened here if
// needed.
CK_RV TokenInfoOf(Reader &r, int token, TokenInfo &info)
{
    return WithCard(r, [&](CardLink &link) { return ReadTokenInfo(link, token, info); });
}

// Fills subject, issuer and serial as DER from the stored certificate. A value that does not parse
// leaves them empty and isCa false.
void DeriveCertificate(Object &o)
{
    const unsigned char *p = o.value.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(o.value.size()));
    if (!x)
        return;
    // Two-pass i2d: the first call gives the length, the second writes; a name that fails to
    // encode gives empty bytes.
    auto name = [](const X509_NAME *n) {
        Bytes out;
        int len = i2d_X509_NAME(n, nullptr);
        if (len > 0) {
            out.resize(static_cast<size_t>(len));
            unsigned char *q = out.data();
            i2d_X509_NAME(n, &q);
        }
        return out;
    };
    o.subject = name(X509_get_subject_name(x));
    o.issuer = name(X509_get_issuer_name(x));
    const ASN1_INTEGER *serial = X509_get0_serialNumber(x);
    int len = i2d_ASN1_INTEGER(serial, nullptr);
    if (len > 0) {
        o.serial.resize(static_cast<size_t>(len));
        unsigned char *q = o.serial.data();
        i2d_ASN1_INTEGER(serial, &q);
    }
    // X509_check_ca returns nonzero for any kind of CA, so every nonzero value counts.
    o.isCa = X509_check_ca(x) != 0;
    X509_free(x);
}

// Big-endian magnitude of a key parameter; empty when OpenSSL has no such parameter. BN_free
// accepts null.
Bytes BnBytes(EVP_PKEY *key, const char *param)
{
    BIGNUM *bn = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(key, param, &bn) && bn) {
        out.resize(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
    }
    BN_free(bn);
    return out;
}

// Decodes the stored SubjectPublicKeyInfo. An RSA key gives modulus, exponent and size; an EC key
// gives fixed curve parameters and its point. An undecodable key leaves these fields empty.
void DeriveKey(Object &o)
{
    const unsigned char *p = o.value.data();
    EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, static_cast<long>(o.value.size()));
    if (!key)
        return;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        o.modulus = BnBytes(key, OSSL_PKEY_PARAM_RSA_N);
        o.exponent = BnBytes(key, OSSL_PKEY_PARAM_RSA_E);
        o.modulusBits = static_cast<CK_ULONG>(EVP_PKEY_get_bits(key));
    } else if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
        // prime256v1
        o.ecParams = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        unsigned char point[133];
        size_t len = 0;
        // The point is wrapped as a DER OCTET STRING with a one-byte length, e.g. a 65-byte point
        // becomes 04 41 and then the 65 bytes. The length bound keeps that single length byte
        // valid.
        if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len)
            && len < 128) {
            o.ecPoint = {0x04, static_cast<uint8_t>(len)};
            o.ecPoint.insert(o.ecPoint.end(), point, point + len);
        }
    }
    EVP_PKEY_free(key);
}

// Reads in chunks. Each command carries the big-endian two-byte offset reached so far, e.g. 00 F0
// after 240 bytes; the card chooses the chunk size.
CK_RV ReadValue(CardLink &link, int token, Object &o)
{
    Bytes value;
    while (value.size() < o.size) {
        Response resp;
        Bytes offset = {static_cast<uint8_t>(value.size() >> 8),
                        static_cast<uint8_t>(value.size())};
        CK_RV rv =
            Run(link, 0x80, kInsReadObject, static_cast<uint8_t>(token), o.ref, offset, true, resp);
        if (rv != CKR_OK)
            return rv;
        // An empty chunk would never advance the offset, so it counts as a device error.
        if (!resp.ok() || resp.data.empty())
            return CKR_DEVICE_ERROR;
        value.insert(value.end(), resp.data.begin(), resp.data.end());
    }
    // The last chunk may run past the recorded size; the excess is cut.
    value.resize(o.size);
    o.value = value;
    o.loaded = true;
    // Anything that is not a certificate is parsed as a public key.
    if (o.cls == CKO_CERTIFICATE)
        DeriveCertificate(o);
    else
        DeriveKey(o);
    return CKR_OK;
}

// Reads the token's object list (once per card) and every object's value.
CK_RV EnsureObjects(Reader &r, int token)
{
    TokenState &ts = r.tokens[token];
    if (ts.objectsRead)
        return CKR_OK;
    std::vector<Object> objects;
    // objects is cleared at the start of the body because WithCard may run it again after a reset.
    CK_RV rv = WithCard(r, [&](CardLink &link) {
        objects.clear();
        Response resp;
        CK_RV rv2 = Run(link, 0x80, kInsObjectList, static_cast<uint8_t>(token), 0, {}, true, resp);
        if (rv2 != CKR_OK)
            return rv2;
        if (!resp.ok())
            return static_cast<CK_RV>(CKR_TOKEN_NOT_RECOGNIZED);
        // Only records tagged 0x30 are objects; others are skipped.
        for (const auto &rec : ParseTlv(resp.data)) {
            if (rec.tag != 0x30)
                continue;
            Object o;
            for (const auto &f : ParseTlv(rec.value)) {
                const Bytes &v = f.value;
                switch (f.tag) {
                case 1:
                    // Class byte 1 is a certificate; any other value is a private key.
                    if (!v.empty())
                        o.cls = v[0] == 1 ? CKO_CERTIFICATE : CKO_PRIVATE_KEY;
                    break;
                case 2:
                    if (!v.empty())
                        o.ref = v[0];
                    break;
                case 3:
                    o.id = v;
                    break;
                case 4:
                    o.label.assign(v.begin(), v.end());
                    break;
                case 5:
                    // Two-byte big-endian size, e.g. 01 F4 gives 500. Another length leaves 0, and
                    // ReadValue then stores an empty value.
                    if (v.size() == 2)
                        o.size = static_cast<size_t>(v[0] << 8 | v[1]);
                    break;
                case 6:
                    // Key type byte 2 is EC; any other value is RSA.
                    if (!v.empty())
                        o.keyType = v[0] == 2 ? CKK_EC : CKK_RSA;
                    break;
                default:
                    break;
                }
            }
            // One failed value read fails the whole list, and nothing is kept.
            rv2 = ReadValue(link, token, o);
            if (rv2 != CKR_OK)
                return rv2;
            objects.push_back(o);
            if (o.cls == CKO_PRIVATE_KEY) {
                // The public half, as its own object.
                Object pub = o;
                pub.cls = CKO_PUBLIC_KEY;
                // The copy keeps ref and id, so the pair shares CKA_ID and the public half sits
                // right after its private key.
                objects.push_back(pub);
            }
        }
        return static_cast<CK_RV>(CKR_OK);
    });
    if (rv != CKR_OK)
        return rv;
    // Stored only when the whole sequence succeeded, so a failed read is tried again on the next
    // call.
    ts.objects = objects;
    ts.objectsRead = true;
    return CKR_OK;
}

// Object handles: the token number above bit 16, the object's index + 1 below.
CK_OBJECT_HANDLE HandleOf(int token, size_t index)
{
    // E.g. token 1 and index 2 give 0x10003; the +1 keeps every handle nonzero.
    return static_cast<CK_OBJECT_HANDLE>(token) << 16 | (index + 1);
}

// Rejects a handle of the other token, index 0, or one past the current list. The pointer stays
// valid until the token's list is replaced.
Object *ObjectOf(Reader &r, int token, CK_OBJECT_HANDLE h)
{
    if (static_cast<int>(h >> 16) != token)
        return nullptr;
    size_t index = (h & 0xFFFF);
    TokenState &ts = r.tokens[token];
    if (index == 0 || index > ts.objects.size())
        return nullptr;
    return &ts.objects[index - 1];
}

// CK_ULONG in native byte order, the layout PKCS#11 attribute values use in memory.
Bytes Ulong(CK_ULONG v)
{
    Bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

Bytes Bool(bool v)
{
    return Bytes {static_cast<uint8_t>(v ? CK_TRUE : CK_FALSE)};
}

// The value of one attribute; nullopt when the object has no such attribute,
// and |sensitive| set when it has one that never leaves the card.
std::optional<Bytes> Attribute(const Object &o, CK_ATTRIBUTE_TYPE type, bool *sensitive)
{
    if (sensitive)
        *sensitive = false;
    // Attributes common to every class.
    switch (type) {
    case CKA_CLASS:
        return Ulong(o.cls);
    case CKA_TOKEN:
        return Bool(true);
    case CKA_PRIVATE:
        return Bool(false);
    case CKA_MODIFIABLE:
        return Bool(false);
    case CKA_LABEL:
        return Bytes(o.label.begin(), o.label.end());
    case CKA_ID:
        return o.id;
    default:
        break;
    }
    // Certificates answer only these certificate attributes; any other type is reported as
    // missing.
    if (o.cls == CKO_CERTIFICATE) {
        switch (type) {
        case CKA_CERTIFICATE_TYPE:
            return Ulong(CKC_X_509);
        case CKA_TRUSTED:
            return Bool(false);
        case CKA_CERTIFICATE_CATEGORY:
            // Category 2 for a CA certificate, 1 otherwise.
            return Ulong(o.isCa ? 2 : 1);
        case CKA_VALUE:
            return o.value;
        case CKA_SUBJECT:
            return o.subject;
        case CKA_ISSUER:
            return o.issuer;
        case CKA_SERIAL_NUMBER:
            return o.serial;
        default:
            return std::nullopt;
        }
    }
    bool priv = o.cls == CKO_PRIVATE_KEY;
    switch (type) {
    case CKA_KEY_TYPE:
        return Ulong(o.keyType);
    case CKA_LOCAL:
        return Bool(false);
    case CKA_DERIVE:
        return Bool(false);
    // Dates are present but empty.
    case CKA_START_DATE:
    case CKA_END_DATE:
        return Bytes();
    default:
        break;
    }
    // The key type picks the public parameters; both the private key and its public copy report
    // them.
    if (o.keyType == CKK_RSA) {
        switch (type) {
        case CKA_MODULUS:
            return o.modulus;
        case CKA_PUBLIC_EXPONENT:
            return o.exponent;
        case CKA_MODULUS_BITS:
            return Ulong(o.modulusBits);
        default:
            break;
        }
    } else {
        switch (type) {
        case CKA_EC_PARAMS:
            return o.ecParams;
        case CKA_EC_POINT:
            return o.ecPoint;
        default:
            break;
        }
    }
    if (priv) {
        switch (type) {
        case CKA_SIGN:
            return Bool(true);
        case CKA_SIGN_RECOVER:
        case CKA_DECRYPT:
        case CKA_UNWRAP:
        case CKA_EXTRACTABLE:
        case CKA_ALWAYS_AUTHENTICATE:
            return Bool(false);
        case CKA_SENSITIVE:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_NEVER_EXTRACTABLE:
            return Bool(true);
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
        // Private key parts stay on the card and are never read. Marking them sensitive makes
        // C_GetAttributeValue answer CKR_ATTRIBUTE_SENSITIVE instead of type invalid.
        case CKA_VALUE:
            if (sensitive)
                *sensitive = true;
            return std::nullopt;
        default:
            return std::nullopt;
        }
    }
    // Public keys can verify, but not encrypt, verify-recover or wrap.
    switch (type) {
    case CKA_VERIFY:
        return Bool(true);
    case CKA_ENCRYPT:
    case CKA_VERIFY_RECOVER:
    case CKA_WRAP:
        return Bool(false);
    default:
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------
// Sessions

CK_RV CheckInit()
{
    return g_initialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

// The session and its reader; fails when the card went away meanwhile.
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
    // A missing reader, another generation or no card first triggers a Refresh. If the second
    // check still fails, the session's card is gone.
    if (!r || r->generation != s->generation || !r->present) {
        Refresh(false);
        r = ReaderByName(s->reader);
        if (!r || r->generation != s->generation || !r->present)
            return CKR_DEVICE_REMOVED;
    }
    return CKR_OK;
}

// Counts open sessions on one token of a reader, by name; used to log the token out when its last
// session closes.
size_t SessionsOn(const std::string &reader, int token)
{
    size_t n = 0;
    for (const auto &kv : g_sessions)
        if (kv.second.reader == reader && kv.second.token == token)
            ++n;
    return n;
}

// The secret a login or PIN change addresses.
uint8_t SecretRef(const TokenInfo &info, Login login)
{
    return login == Login::SO ? kRefPuk : info.pinRef;
}

// Maps the applet's answer to a secret operation.
CK_RV SecretResult(uint16_t sw)
{
    if (sw == kSwOk)
        return CKR_OK;
    // Any status from 63C0 to 63CF counts as a wrong secret, e.g. 63C2.
    if ((sw & 0xFFF0) == 0x63C0)
        return CKR_PIN_INCORRECT;
    switch (sw) {
    case kSwBlocked:
        return CKR_PIN_LOCKED;
    case kSwWrongData:
        return CKR_PIN_LEN_RANGE;
    case kSwCancelled:
        return CKR_FUNCTION_CANCELED;
    case kSwNotSupported:
        return CKR_FUNCTION_NOT_SUPPORTED;
    case kSwSecurity:
        return CKR_USER_NOT_LOGGED_IN;
    default:
        return CKR_DEVICE_ERROR;
    }
}

// Copies the PIN so the copy can be wiped. A null pointer or zero length gives an empty secret,
// which the callers take to mean the PIN pad.
Bytes Secret(CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    return pin && len ? Bytes(pin, pin + len) : Bytes();
}

// OPENSSL_cleanse is used because the compiler does not remove it as a dead store.
void Wipe(Bytes &b)
{
    if (!b.empty())
        OPENSSL_cleanse(b.data(), b.size());
}

// ---------------------------------------------------------------------------
// Signing

const Bytes kDigestInfoSha1 = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const Bytes kDigestInfoSha256 = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const Bytes kDigestInfoSha384 = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const Bytes kDigestInfoSha512 = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// C_GetMechanismList reports the mechanisms in this order.
const CK_MECHANISM_TYPE kRsaMechanisms[] = {CKM_RSA_PKCS,        CKM_RSA_X_509,
                                            CKM_SHA1_RSA_PKCS,   CKM_SHA256_RSA_PKCS,
                                            CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
const CK_MECHANISM_TYPE kEcMechanisms[] = {CKM_ECDSA, CKM_ECDSA_SHA256};

bool IsRsaMechanism(CK_MECHANISM_TYPE m)
{
    return std::find(std::begin(kRsaMechanisms), std::end(kRsaMechanisms), m)
           != std::end(kRsaMechanisms);
}
bool IsEcMechanism(CK_MECHANISM_TYPE m)
{
    return std::find(std::begin(kEcMechanisms), std::end(kEcMechanisms), m)
           != std::end(kEcMechanisms);
}

// Output cut to the digest's length, e.g. 20 bytes for SHA-1.
Bytes Digest(const EVP_MD *md, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    out.resize(len);
    return out;
}

// The card command's mechanism byte and input for a PKCS#11 mechanism.
bool SignInput(CK_MECHANISM_TYPE mech, const Bytes &data, uint8_t &cardMech, Bytes &input)
{
    // Hashed RSA mechanisms send prefix plus digest under the card's PKCS#1 mechanism, e.g. for
    // SHA-1, 15 + 20 = 35 bytes.
    auto withPrefix = [&](const Bytes &prefix, const EVP_MD *md) {
        input = prefix;
        Bytes d = Digest(md, data);
        input.insert(input.end(), d.begin(), d.end());
        cardMech = kMechRsaPkcs1;
    };
    switch (mech) {
    case CKM_RSA_PKCS:
        cardMech = kMechRsaPkcs1;
        input = data;
        return true;
    case CKM_RSA_X_509:
        cardMech = kMechRsaRaw;
        input = data;
        return true;
    case CKM_SHA1_RSA_PKCS:
        withPrefix(kDigestInfoSha1, EVP_sha1());
        return true;
    case CKM_SHA256_RSA_PKCS:
        withPrefix(kDigestInfoSha256, EVP_sha256());
        return true;
    case CKM_SHA384_RSA_PKCS:
        withPrefix(kDigestInfoSha384, EVP_sha384());
        return true;
    case CKM_SHA512_RSA_PKCS:
        withPrefix(kDigestInfoSha512, EVP_sha512());
        return true;
    case CKM_ECDSA:
        cardMech = kMechEcdsa;
        input = data;
        return true;
    case CKM_ECDSA_SHA256:
        cardMech = kMechEcdsa;
        // Hashed here, so the card receives the 32-byte digest.
        input = Digest(EVP_sha256(), data);
        return true;
    default:
        return false;
    }
}

// The signature buffer a caller needs: 64 bytes for EC, and for RSA the modulus rounded up to
// whole bytes, e.g. 3072 bits gives 384.
CK_ULONG SignatureLength(const Object &key)
{
    return key.keyType == CKK_RSA ? static_cast<CK_ULONG>((key.modulusBits + 7) / 8) : 64;
}

// Shared end of C_Sign and C_SignFinal. A null buffer only reports the length, and a short one
// reports the needed length with CKR_BUFFER_TOO_SMALL; both keep the operation active. Every other
// outcome ends it.
CK_RV DoSign(Session &s, Reader &r, const Bytes &data, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen)
{
    Object *key = ObjectOf(r, s.token, s.sign.key);
    if (!key) {
        s.sign = SignState();
        return CKR_KEY_HANDLE_INVALID;
    }
    CK_ULONG need = SignatureLength(*key);
    if (!sig) {
        *sigLen = need;
        return CKR_OK;
    }
    if (*sigLen < need) {
        *sigLen = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    uint8_t cardMech = 0;
    Bytes payload;
    SignInput(s.sign.mech, data, cardMech, payload);
    // The card command's data is the mechanism byte followed by the input.
    payload.insert(payload.begin(), cardMech);
    Response resp;
    uint8_t ref = key->ref;
    // P1 is the token and P2 the key's reference on the card.
    CK_RV rv = WithCard(r, [&](CardLink &link) {
        return Run(link, 0x80, kInsSign, static_cast<uint8_t>(s.token), ref, payload, true, resp);
    });
    s.sign = SignState();
    if (rv != CKR_OK)
        return rv;
    // The security status means the card wants a login first; wrong data means the key cannot sign
    // an input of this length.
    if (resp.sw == kSwSecurity)
        return CKR_USER_NOT_LOGGED_IN;
    if (resp.sw == kSwWrongData)
        return CKR_DATA_LEN_RANGE;
    if (!resp.ok())
        return CKR_DEVICE_ERROR;
    // An answer longer than the buffer is refused instead of copied.
    if (resp.data.size() > *sigLen)
        return CKR_DEVICE_ERROR;
    memcpy(sig, resp.data.data(), resp.data.size());
    *sigLen = static_cast<CK_ULONG>(resp.data.size());
    return CKR_OK;
}

// Login state of a token as seen through a session.
CK_STATE SessionState(const Session &s, const Reader &r)
{
    bool rw = s.flags & CKF_RW_SESSION;
    switch (r.tokens[s.token].login) {
    case Login::User:
        return rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    case Login::SO:
        // An SO login is reported as a read-write SO session, whatever the session flags say.
        return CKS_RW_SO_FUNCTIONS;
    default:
        return rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
}

// Logs the token out on the card and in the module.
void LogoutToken(Reader &r, int token)
{
    TokenState &ts = r.tokens[token];
    if (ts.login == Login::None)
        return;
    Login was = ts.login;
    // Cleared before the card is asked, so the module counts as logged out even when the card
    // command fails or the card is gone.
    ts.login = Login::None;
    if (!r.present)
        return;
    WithCard(r, [&](CardLink &link) {
        TokenInfo info;
        CK_RV rv = ReadTokenInfo(link, token, info);
        if (rv != CKR_OK)
            return rv;
        Response resp;
        // VERIFY with P1 0xFF and no data, to the secret that was logged in. The token info is
        // read first because the user PIN reference comes from it.
        return Run(link, 0x00, kInsVerify, 0xFF, SecretRef(info, was), {}, false, resp);
    });
}

using Guard = std::lock_guard<std::recursive_mutex>;

} // namespace

// ===========================================================================
// General functions

EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    // Holds the lock for the whole call.
    Guard g(g_lock);
    if (g_initialized)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (pInitArgs) {
        auto *args = static_cast<CK_C_INITIALIZE_ARGS *>(pInitArgs);
        // Only pReserved is checked; the locking callbacks in the arguments are not read, and the
        // module's own lock applies.
        if (args->pReserved)
            return CKR_ARGUMENTS_BAD;
    }
    if (!EstablishContext()) {
        // No PC/SC service: the module works, with no slots.
        Trace("no PC/SC context");
    }
    // Quiet: cards already inserted are taken as stock, not as events.
    Refresh(true);
    // A firing switch makes initialisation fail. Readers, card state and the context are dropped,
    // and the module stays uninitialised.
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
    // Starts with an empty event queue.
    g_events.clear();
    g_initialized = true;
    return CKR_OK;
}

EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    if (pReserved)
        return CKR_ARGUMENTS_BAD;
    Guard g(g_lock);
    if (!g_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Sessions are dropped first; then each token of each reader is logged out on the card before
    // disconnecting.
    g_sessions.clear();
    for (auto &r : g_readers) {
        for (int t = 0; t < 2; ++t)
            LogoutToken(*r, t);
        Disconnect(*r);
    }
    // g_slotBases and g_nextBase are kept, so a later C_Initialize gives each reader name its old
    // slot IDs.
    g_readers.clear();
    g_events.clear();
    if (g_ctx)
        SCardReleaseContext(g_ctx);
    g_ctx = 0;
    g_initialized = false;
    return CKR_OK;
}

EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    Guard g(g_lock);
    CK_RV rv = CheckInit();
    if (rv != CKR_OK)
        return rv;
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    // Zeroing fills flags and reserved parts; the texts are blank-padded with no NUL.
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->cryptokiVersion.major = 2;
    pInfo->cryptokiVersion.minor = 20;
    Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Kaldor eID");
    Pad(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "eID-KD PKCS#11 module");
    pInfo->libraryVersion.major = 1;
    pInfo->libraryVersion.minor = 0;
    return CKR_OK;
}

// Declared here so the function table can name it; its definition follows the table.
EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

// ===========================================================================
// Slots and tokens

EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    Guard g(g_lock);
    CK_RV rv = CheckInit();
    if (rv != CKR_OK)
        return rv;
    if (!pulCount)
        return CKR_ARGUMENTS_BAD;
    // Refresh may queue slot events for changes it finds now.
    Refresh(false);
    rv = SwitchAll("C_GetSlotList");
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_SLOT_ID> slots;
    std::vector<Reader *> ordered;
    for (auto &r : g_readers)
        ordered.push_back(r.get());
    // Sorted by base, so slot IDs come out ascending whatever order the readers appeared in.
    std::sort(ordered.begin(), ordered.end(),
              [](const Reader *a, const Reader *b) { return a->base < b->base; });
    for (Reader *r : ordered) {
        // With tokenPresent, only readers holding a card are listed; each listed reader gives both
        // token slots.
        if (tokenPresent && !r->present)
            continue;
        slots.push_back(r->base);
        slots.push_back(r->base + 1);
    }
    // The hotplug slot appears only when all slots are asked for.
    if (!tokenPresent && HotplugSlotWanted())
        slots.push_back(kHotplugSlot);
    CK_ULONG n = static_cast<CK_ULONG>(slots.size());
    // Size query: a null list returns only the count.
    if (!pSlotList) {
        *pulCount = n;
        return CKR_OK;
    }
    // Too small: the needed count comes back with CKR_BUFFER_TOO_SMALL, and nothing is copied.
    if (*pulCount < n) {
        *pulCount = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(slots.begin(), slots.end(), pSlotList);
    *pulCount = n;
    return CKR_OK;
}

EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    Guard g(g_lock);
    CK_RV rv = CheckInit();
    if (rv != CKR_OK)
        return rv;
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    memset(pInfo, 0, sizeof *pInfo);
    Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Kaldor eID");
    pInfo->hardwareVersion.major = 1;
    pInfo->firmwareVersion.major = 1;
    // The hotplug slot answers without Refresh or switches.
    if (slotID == kHotplugSlot && HotplugSlotWanted()) {
        Pad(pInfo->slotDescription, sizeof pInfo->slotDescription, "Virtual hotplug slot");
        pInfo->flags = CKF_REMOVABLE_DEVICE;
        return CKR_OK;
    }
    Refresh(false);
    int token = 0;
    Reader *r = FindReader(slotID, &token);
    if (!r)
        return CKR_SLOT_ID_INVALID;
    rv = Switch(*r, "C_GetSlotInfo", token);
    if (rv != CKR_OK)
        return rv;
    Pad(pInfo->slotDescription, sizeof pInfo->slotDescription, r->name);
    // Both slots of a reader show the same presence.
    pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (r->present ? CKF_TOKEN_PRESENT : 0);
    return CKR_OK;
}

EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    Guard g(g_lock);
    CK_RV rv = CheckInit();
    if (rv != CKR_OK)
        return rv;
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    if (slotID == kHotplugSlot && HotplugSlotWanted())
        return CKR_TOKEN_NOT_PRESENT;
    int token = 0;
    Reader *r = FindReader(slotID, &token);
    if (!r)
        return CKR_SLOT_ID_INVALID;
    // A stale absent state gets one Refresh before giving up.
    if (!r->present) {
        Refresh(false);
        if (!r->present)
            return CKR_TOKEN_NOT_PRESENT;
    }
    rv = Switch(*r, "C_GetTokenInfo", token);
    if (rv != CKR_OK)
        return rv;
    TokenInfo info;
    rv = TokenInfoOf(*r, token, info);
    // A removal seen during the read is recorded at once, so events and the generation follow.
    if (rv == CKR_DEVICE_REMOVED) {
        Refresh(false);
        return CKR_DEVICE_REMOVED;
    }
    if (rv != CKR_OK)
        return rv;
    memset(pInfo, 0, sizeof *pInfo);
    Pad(pInfo->label, sizeof pInfo->label, info.label);
    Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Kaldor eID");
    Pad(pInfo->model, sizeof pInfo->model, "eID-KD");
    Pad(pInfo->serialNumber, sizeof pInfo->serialNumber, info.serial);
    CK_FLAGS f = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
    if (info.writeProtected)
        f |= CKF_WRITE_PROTECTED;
    if (info.pinPad)
        f |= CKF_PROTECTED_AUTHENTICATION_PATH;
    // A try counter of 0 locks. Fewer than the maximum sets count low, plus final try at 1, and a
    // counter still at a maximum of 1 sets only final try. E.g. 2 of 3 gives count low; 1 of 3
    // gives count low and final try.
    if (info.tries == 0)
        f |= CKF_USER_PIN_LOCKED;
    else if (info.tries < info.maxTries)
        f |= CKF_USER_PIN_COUNT_LOW | (info.tries == 1 ? CKF_USER_PIN_FINAL_TRY : 0);
    else if (info.tries == 1)
        f |= CKF_USER_PIN_FINAL_TRY;
    if (info.pukTries == 0)
        f |= CKF_SO_PIN_LOCKED;
    else if (info.pukTries < info.pukMax)
        f |= CKF_SO_PIN_COUNT_LOW | (info.pukTries == 1 ? CKF_SO_PIN_FINAL_TRY : 0);
    else if (info.pukTries == 1)
        f |= CKF_SO_PIN_FINAL_TRY;
    pInfo->flags = f;
    pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    CK_ULONG sessions = 0, rw = 0;
    // Counted by slot ID, so only sessions on this token count.
    for (const auto &kv : g_sessions) {
        if (kv.second.slot != slotID)
            continue;
        ++sessions;
        if (kv.second.flags & CKF_RW_SESSION)
            ++rw;
    }
    pInfo->ulSessionCount = sessions;
    pInfo->ulRwSessionCount = rw;
    pInfo->ulMinPinLen = info.minLen;
    pInfo->ulMaxPinLen = info.maxLen;
    pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->hardwareVersion.major = 1;
    pInfo->firmwareVersion.major = 1;
    // No clock: utcTime stays blank.
    memset(pInfo->utcTime, ' ', sizeof pInfo->utcTime);
    return CKR_OK;
}

EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    // Checked before the lock and before the initialisation check.
    if (!pSlot || pReserved)
        return CKR_ARGUMENTS_BAD;
    // Each round holds the lock only while it looks, then sleeps 200 ms without it, so other calls
    // go ahead while one thread waits.
    for (;;) {
        {
            Guard g(g_lock);
            CK_RV rv = CheckInit();
            if (rv != CKR_OK)
                return rv;
            // Polls only when nothing is queued, so events already waiting are delivered first.
            if (g_events.empty())
                Refresh(false);
            rv = SwitchAll("C_WaitForSlotEvent");
            if (rv != CKR_OK)
                return rv;
            if (!g_events.empty()) {
                *pSlot = g_events.front();
                // One slot per call, oldest first; a card change gives two events in a row.
                g_events.pop_front();
                return CKR_OK;
            }
            if (flags & CKF_DONT_BLOCK)
                return CKR_NO_EVENT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList,
                                CK_ULONG_PTR pulCount)
{
    Guard g(g_lock);
    CK_RV rv = CheckInit();
    if (rv != CKR_OK)
        return rv;
    if (!pulCount)
        return CKR_ARGUMENTS_BAD;
    int token = 0;
    Reader *r = FindReader(slotID, &token);
    if (!r)
        return CKR_SLOT_ID_INVALID;
    if (!r->present)
        return CKR_TOKEN_NOT_PRESENT;
    rv = Switch(*r, "C_GetMechanismList", token);
    if (rv != CKR_OK)
        return rv;
    // The object list is read because the mechanisms follow from the token's private key types.
    rv = EnsureObjects(*r, token);
    if (rv != CKR_OK)
        return rv;
    bool rsa = false, ec = false;
    // RSA mechanisms if any private key is RSA, EC ones if any is EC; a token with no private key
    // lists none.
    for (const auto &o : r->tokens[token].objects) {
        if (o.cls != CKO_PRIVATE_KEY)
            continue;
        (o.keyType == CKK_RSA ? rsa : ec) = true;
    }
    std::vector<CK_MECHANISM_TYPE> list;
    if (rsa)
        list.insert(list.end(), std::begin(kRsaMechanisms), std::end(kRsaMechanisms));
    if (ec)
        list.insert(list.end(), std::begin(kEcMechanisms), std::end(kEcMechanisms));
    CK_ULONG n = static_cast<CK_ULONG>(list.size());
    if (!pList) {
        *pulCount = n;
        return CKR_OK;
    }
    if (*pulCount < n) {
        *pulCount = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(list.begin(), list.end(), pList);
    *pulCount = n;
    return CKR_OK;
}

EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                CK_MECHANISM_INFO_PTR pInfo)
{
    Guard g(g_lock);
    CK_RV rv = CheckInit();
    if (rv != CKR_OK)
        return rv;
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    // The slot must exist, but the card is not asked; the answer depends only on the mechanism.
    if (!FindReader(slotID))
        return CKR_SLOT_ID_INVALID;
    memset(pInfo, 0, sizeof *pInfo);
    pInfo->flags = CKF_HW | CKF_SIGN;
    if (IsRsaMechanism(type)) {
        // Key size range in bits.
        pInfo->ulMinKeySize = 1024;
        pInfo->ulMaxKeySize = 4096;
        return CKR_OK;
    }
    if (IsEcMechanism(type)) {
        pInfo->ulMinKeySize = 256;
        pInfo->ulMaxKeySize = 256;
        pInfo->flags |= CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}

// ===========================================================================
// Sessions

EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                           CK_SESSION_HANDLE_PTR phSession)
{
    Guard g(g_lock);
    CK_RV rv = CheckInit();
    if (rv != CKR_OK)
        return rv;
    if (!phSession)
        return CKR_ARGUMENTS_BAD;
    // The serial flag is required.
    if (!(flags & CKF_SERIAL_SESSION))
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (slotID == kHotplugSlot && HotplugSlotWanted())
        return CKR_TOKEN_NOT_PRESENT;
    int token = 0;
    Reader *r = FindReader(slotID, &token);
    if (!r)
        return CKR_SLOT_ID_INVALID;
    if (!r->present) {
        Refresh(false);
        if (!r->present)
            return CKR_TOKEN_NOT_PRESENT;
    }
    rv = Switch(*r, "C_OpenSession", token);
    if (rv != CKR_OK)
        return rv;
    // The card must answer (and a contactless one be opened) before a session exists.
    TokenInfo info;
    rv = TokenInfoOf(*r, token, info);
    if (rv != CKR_OK)
        return rv;
    Session s;
    s.slot = slotID;
    s.reader = r->name;
    s.token = token;
    // Ties the session to the card present now; a card change makes it fail with
    // CKR_DEVICE_REMOVED.
    s.generation = r->generation;
    s.flags = flags;
    // The handle comes from a counter that only grows.
    CK_SESSION_HANDLE h = g_nextSession++;
    g_sessions[h] = s;
    *phSession = h;
    return CKR_OK;
}

EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    Guard g(g_lock);
    CK_RV rv = CheckInit();
    if (rv != CKR_OK)
        return rv;
    auto it = g_sessions.find(hSession);
    if (it == g_sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    // Copied before the erase, because its fields are used after the map entry is gone.
    Session s = it->second;
    g_sessions.erase(it);
    Reader *r = ReaderByName(s.reader);
    // Nothing more to do for a card that changed since the session opened.
    if (r && r->generation == s.generation) {
        // The switch result is returned only after the logout, so a firing switch still lets the
        // last session log its token out.
        rv = Switch(*r, "C_CloseSession", s.token);
        // Closing the last session of a token logs it out.
        if (SessionsOn(s.reader, s.token) == 0)
            LogoutToken(*r, s.token);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    Guard g(g_lock);
    CK_RV rv = CheckInit();
    if (rv != CKR_OK)
        return rv;
    int token = 0;
    Reader *r = FindReader(slotID, &token);
    if (!r)
        return CKR_SLOT_ID_INVALID;
    // Matches by slot, so the reader's other token keeps its sessions.
    for (auto it = g_sessions.begin(); it != g_sessions.end();) {
        if (it->second.slot == slotID)
            it = g_sessions.erase(it);
        else
            ++it;
    }
    // Logs the token out even when no session was open on it.
    LogoutToken(*r, token);
    return CKR_OK;
}

EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    Guard g(g_lock);
    Session *s = nullptr;
    Reader *r = nullptr;
    CK_RV rv = GetSession(hSession, s, r);
    if (rv != CKR_OK)
        return rv;
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    pInfo->slotID = s->slot;
    pInfo->state = SessionState(*s, *r);
    // Only the standard flags; kVendorPukSession is not reported.
    pInfo->flags = s->flags & (CKF_RW_SESSION | CKF_SERIAL_SESSION);
    pInfo->ulDeviceError = 0;
    return CKR_OK;
}

EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                     CK_ULONG ulPinLen)
{
    Guard g(g_lock);
    Session *s = nullptr;
    Reader *r = nullptr;
    CK_RV rv = GetSession(hSession, s, r);
    if (rv != CKR_OK)
        return rv;
    if (userType != CKU_USER && userType != CKU_SO)
        return CKR_USER_TYPE_INVALID;
    TokenState &ts = r->tokens[s->token];
    Login wanted = userType == CKU_SO ? Login::SO : Login::User;
    // Login state belongs to the token and is shared by every session on it.
    if (ts.login == wanted)
        return CKR_USER_ALREADY_LOGGED_IN;
    if (ts.login != Login::None)
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    rv = Switch(*r, "C_Login", s->token);
    if (rv != CKR_OK)
        return rv;
    Bytes pin = Secret(pPin, ulPinLen);
    uint16_t sw = 0;
    int token = s->token;
    rv = WithCard(*r, [&](CardLink &link) {
        TokenInfo info;
        CK_RV rv2 = ReadTokenInfo(link, token, info);
        if (rv2 != CKR_OK)
            return rv2;
        uint8_t ref = SecretRef(info, wanted);
        Response resp;
        // An empty PIN asks the card's PIN pad. Without a pad, the call returns CKR_PIN_LEN_RANGE
        // before any command is sent.
        if (pin.empty()) {
            if (!info.pinPad)
                return static_cast<CK_RV>(CKR_PIN_LEN_RANGE);
            rv2 = Run(link, 0x80, kInsPinPad, kPadVerify, ref, {}, false, resp);
        } else {
            // The length limits apply to the user PIN only; the SO secret is sent as given.
            if (wanted == Login::User && (pin.size() < info.minLen || pin.size() > info.maxLen))
                return static_cast<CK_RV>(CKR_PIN_LEN_RANGE);
            // VERIFY with the PIN as data, marked secret.
            rv2 = Run(link, 0x00, kInsVerify, 0x00, ref, pin, false, resp, true);
        }
        sw = resp.sw;
        return rv2;
    });
    // Wiped whatever the outcome.
    Wipe(pin);
    if (rv != CKR_OK)
        return rv;
    rv = SecretResult(sw);
    // A wrong-length status from the card is reported as a wrong PIN.
    if (rv == CKR_PIN_LEN_RANGE)
        rv = CKR_PIN_INCORRECT;
    if (rv == CKR_OK)
        ts.login = wanted;
    return rv;
}

EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    Guard g(g_lock);
    Session *s = nullptr;
    Reader *r = nullptr;
    CK_RV rv = GetSession(hSession, s, r);
    if (rv != CKR_OK)
        return rv;
    rv = Switch(*r, "C_Logout", s->token);
    if (rv != CKR_OK)
        return rv;
    // The switch runs before the login check, so it can fire even when nobody is logged in.
    if (r->tokens[s->token].login == Login::None)
        return CKR_USER_NOT_LOGGED_IN;
    LogoutToken(*r, s->token);
    return CKR_OK;
}

EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    Guard g(g_lock);
    Session *s = nullptr;
    Reader *r = nullptr;
    CK_RV rv = GetSession(hSession, s, r);
    if (rv != CKR_OK)
        return rv;
    if (!(s->flags & CKF_RW_SESSION))
        return CKR_SESSION_READ_ONLY;
    rv = Switch(*r, "C_InitPIN", s->token);
    if (rv != CKR_OK)
        return rv;
    // Needs the SO logged in on this token.
    if (r->tokens[s->token].login != Login::SO)
        return CKR_USER_NOT_LOGGED_IN;
    Bytes pin = Secret(pPin, ulPinLen);
    uint16_t sw = 0;
    int token = s->token;
    rv = WithCard(*r, [&](CardLink &link) {
        TokenInfo info;
        CK_RV rv2 = ReadTokenInfo(link, token, info);
        if (rv2 != CKR_OK)
            return rv2;
        Response resp;
        // An empty PIN lets the PIN pad ask for the new one; without a pad, the call returns
        // CKR_PIN_LEN_RANGE.
        if (pin.empty()) {
            if (!info.pinPad)
                return static_cast<CK_RV>(CKR_PIN_LEN_RANGE);
            rv2 = Run(link, 0x80, kInsPinPad, kPadNewPin, info.pinRef, {}, false, resp);
        } else {
            if (pin.size() < info.minLen || pin.size() > info.maxLen)
                return static_cast<CK_RV>(CKR_PIN_LEN_RANGE);
            // P1 0x02 with the new PIN as data, addressed to the user PIN reference; the new PIN
            // must fit the token's user PIN range.
            rv2 = Run(link, 0x00, kInsUnblock, 0x02, info.pinRef, pin, false, resp, true);
        }
        sw = resp.sw;
        return rv2;
    });
    Wipe(pin);
    if (rv != CKR_OK)
        return rv;
    return SecretResult(sw);
}

EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                      CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    Guard g(g_lock);
    Session *s = nullptr;
    Reader *r = nullptr;
    CK_RV rv = GetSession(hSession, s, r);
    if (rv != CKR_OK)
        return rv;
    if (!(s->flags & CKF_RW_SESSION))
        return CKR_SESSION_READ_ONLY;
    rv = Switch(*r, "C_SetPIN", s->token);
    if (rv != CKR_OK)
        return rv;
    // The PUK when the security officer is logged in, or when the session was
    // opened with the vendor flag for it; the token's user PIN otherwise.
    bool puk = r->tokens[s->token].login == Login::SO || (s->flags & kVendorPukSession);
    Bytes oldPin = Secret(pOldPin, ulOldLen), newPin = Secret(pNewPin, ulNewLen);
    uint16_t sw = 0;
    int token = s->token;
    rv = WithCard(*r, [&](CardLink &link) {
        TokenInfo info;
        CK_RV rv2 = ReadTokenInfo(link, token, info);
        if (rv2 != CKR_OK)
            return rv2;
        uint8_t ref = puk ? kRefPuk : info.pinRef;
        Response resp;
        // With both PINs empty, the PIN pad performs the whole change.
        if (oldPin.empty() && newPin.empty()) {
            if (!info.pinPad)
                return static_cast<CK_RV>(CKR_PIN_LEN_RANGE);
            rv2 = Run(link, 0x80, kInsPinPad, kPadChange, ref, {}, false, resp);
        } else {
            // The range applies to a new user PIN, not to a new PUK.
            if (!puk && (newPin.size() < info.minLen || newPin.size() > info.maxLen))
                return static_cast<CK_RV>(CKR_PIN_LEN_RANGE);
            // Each length must fit its one-byte length prefix.
            if (oldPin.size() > 255 || newPin.size() > 255)
                return static_cast<CK_RV>(CKR_PIN_LEN_RANGE);
            // Sized at once: a buffer that grew would leave the old PIN behind.
            Bytes data;
            data.reserve(2 + oldPin.size() + newPin.size());
            // The data is length, old PIN, length, new PIN, e.g. 4-digit PINs give 1 + 4 + 1 + 4 =
            // 10 bytes.
            data.push_back(static_cast<uint8_t>(oldPin.size()));
            data.insert(data.end(), oldPin.begin(), oldPin.end());
            data.push_back(static_cast<uint8_t>(newPin.size()));
            data.insert(data.end(), newPin.begin(), newPin.end());
            rv2 = Run(link, 0x00, kInsChange, 0x00, ref, data, false, resp, true);
            Wipe(data);
        }
        sw = resp.sw;
        return rv2;
    });
    Wipe(oldPin);
    Wipe(newPin);
    if (rv != CKR_OK)
        return rv;
    return SecretResult(sw);
}

// ===========================================================================
// Objects

EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount)
{
    Guard g(g_lock);
    Session *s = nullptr;
    Reader *r = nullptr;
    CK_RV rv = GetSession(hSession, s, r);
    if (rv != CKR_OK)
        return rv;
    if (ulCount && !pTemplate)
        return CKR_ARGUMENTS_BAD;
    // One search per session at a time.
    if (s->find.active)
        return CKR_OPERATION_ACTIVE;
    rv = Switch(*r, "C_FindObjectsInit", s->token);
    if (rv != CKR_OK)
        return rv;
    rv = EnsureObjects(*r, s->token);
    if (rv != CKR_OK)
        return rv;
    FindState f;
    f.active = true;
    const auto &objects = r->tokens[s->token].objects;
    // An object matches when every template attribute exists with the same length and bytes. An
    // empty template matches all objects, and a zero-length value matches an empty attribute even
    // with a null pointer.
    for (size_t i = 0; i < objects.size(); ++i) {
        bool match = true;
        for (CK_ULONG a = 0; a < ulCount && match; ++a) {
            auto v = Attribute(objects[i], pTemplate[a].type, nullptr);
            const auto *p = static_cast<const uint8_t *>(pTemplate[a].pValue);
            match = v && v->size() == pTemplate[a].ulValueLen
                    && (v->empty() || (p && memcmp(v->data(), p, v->size()) == 0));
        }
        if (match)
            f.found.push_back(HandleOf(s->token, i));
    }
    // pos starts at 0, so C_FindObjects begins with the first match.
    s->find = f;
    return CKR_OK;
}

EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                           CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    Guard g(g_lock);
    Session *s = nullptr;
    Reader *r = nullptr;
    CK_RV rv = GetSession(hSession, s, r);
    if (rv != CKR_OK)
        return rv;
    if (!pulObjectCount || (ulMaxObjectCount && !phObject))
        return CKR_ARGUMENTS_BAD;
    if (!s->find.active)
        return CKR_OPERATION_NOT_INITIALIZED;
    rv = Switch(*r, "C_FindObjects", s->token);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG n = 0;
    // Hands out up to the maximum, going on from where the last call stopped; a count of 0 means
    // the search is used up.
    while (n < ulMaxObjectCount && s->find.pos < s->find.found.size())
        phObject[n++] = s->find.found[s->find.pos++];
    *pulObjectCount = n;
    return CKR_OK;
}

EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    Guard g(g_lock);
    Session *s = nullptr;
    Reader *r = nullptr;
    CK_RV rv = GetSession(hSession, s, r);
    if (rv != CKR_OK)
        return rv;
    if (!s->find.active)
        return CKR_OPERATION_NOT_INITIALIZED;
    s->find = FindState();
    return CKR_OK;
}

EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    Guard g(g_lock);
    Session *s = nullptr;
    Reader *r = nullptr;
    CK_RV rv = GetSession(hSession, s, r);
    if (rv != CKR_OK)
        return rv;
    if (ulCount && !pTemplate)
        return CKR_ARGUMENTS_BAD;
    rv = Switch(*r, "C_GetAttributeValue", s->token);
    if (rv != CKR_OK)
        return rv;
    rv = EnsureObjects(*r, s->token);
    if (rv != CKR_OK)
        return rv;
    const Object *o = ObjectOf(*r, s->token, hObject);
    if (!o)
        return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    // Every attribute is handled. The last problem found is returned, while the other entries are
    // still filled.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE &a = pTemplate[i];
        bool sensitive = false;
        auto v = Attribute(*o, a.type, &sensitive);
        if (!v) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = sensitive ? CKR_ATTRIBUTE_SENSITIVE : CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        // A null pValue only reports the length.
        if (!a.pValue) {
            a.ulValueLen = static_cast<CK_ULONG>(v->size());
        } else if (a.ulValueLen < v->size()) {
            // Too small: the length becomes CK_UNAVAILABLE_INFORMATION and nothing is copied.
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
        } else {
            if (!v->empty())
                memcpy(a.pValue, v->data(), v->size());
            a.ulValueLen = static_cast<CK_ULONG>(v->size());
        }
    }
    return result;
}

// ===========================================================================
// Signing

EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey)
{
    Guard g(g_lock);
    Session *s = nullptr;
    Reader *r = nullptr;
    CK_RV rv = GetSession(hSession, s, r);
    if (rv != CKR_OK)
        return rv;
    if (!pMechanism)
        return CKR_ARGUMENTS_BAD;
    if (s->sign.active)
        return CKR_OPERATION_ACTIVE;
    rv = Switch(*r, "C_SignInit", s->token);
    if (rv != CKR_OK)
        return rv;
    rv = EnsureObjects(*r, s->token);
    if (rv != CKR_OK)
        return rv;
    const Object *key = ObjectOf(*r, s->token, hKey);
    if (!key || key->cls != CKO_PRIVATE_KEY)
        return CKR_KEY_HANDLE_INVALID;
    CK_MECHANISM_TYPE m = pMechanism->mechanism;
    if (!IsRsaMechanism(m) && !IsEcMechanism(m))
        return CKR_MECHANISM_INVALID;
    // The key type must match the mechanism family: an RSA key takes only RSA mechanisms, an EC
    // key only EC ones.
    if ((key->keyType == CKK_RSA) != IsRsaMechanism(m))
        return CKR_KEY_TYPE_INCONSISTENT;
    // Checked last, so a wrong key or mechanism is reported before a missing login.
    if (r->tokens[s->token].login != Login::User)
        return CKR_USER_NOT_LOGGED_IN;
    s->sign = SignState();
    s->sign.active = true;
    s->sign.mech = m;
    s->sign.key = hKey;
    return CKR_OK;
}

EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    Guard g(g_lock);
    Session *s = nullptr;
    Reader *r = nullptr;
    CK_RV rv = GetSession(hSession, s, r);
    if (rv != CKR_OK)
        return rv;
    if (!pulSignatureLen || (ulDataLen && !pData))
        return CKR_ARGUMENTS_BAD;
    if (!s->sign.active)
        return CKR_OPERATION_NOT_INITIALIZED;
    rv = Switch(*r, "C_Sign", s->token);
    // A firing switch ends the operation.
    if (rv != CKR_OK) {
        s->sign = SignState();
        return rv;
    }
    // Parts given to C_SignUpdate come first, then this data; the card gets the whole in one
    // command.
    Bytes data = s->sign.buffered;
    if (ulDataLen)
        data.insert(data.end(), pData, pData + ulDataLen);
    return DoSign(*s, *r, data, pSignature, pulSignatureLen);
}

EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    Guard g(g_lock);
    Session *s = nullptr;
    Reader *r = nullptr;
    CK_RV rv = GetSession(hSession, s, r);
    if (rv != CKR_OK)
        return rv;
    if (!s->sign.active)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (ulPartLen && !pPart)
        return CKR_ARGUMENTS_BAD;
    // Only buffers the part; hashing and the card command wait for C_Sign or C_SignFinal, and no
    // switch is asked here.
    if (ulPartLen)
        s->sign.buffered.insert(s->sign.buffered.end(), pPart, pPart + ulPartLen);
    return CKR_OK;
}

EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                         CK_ULONG_PTR pulSignatureLen)
{
    Guard g(g_lock);
    Session *s = nullptr;
    Reader *r = nullptr;
    CK_RV rv = GetSession(hSession, s, r);
    if (rv != CKR_OK)
        return rv;
    if (!pulSignatureLen)
        return CKR_ARGUMENTS_BAD;
    if (!s->sign.active)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Signs what C_SignUpdate collected; unlike C_Sign, it asks no failure switch.
    Bytes data = s->sign.buffered;
    return DoSign(*s, *r, data, pSignature, pulSignatureLen);
}

// ===========================================================================
// The function list; what the card cannot do answers CKR_FUNCTION_NOT_SUPPORTED.

namespace {

// Left undefined, so only the function-pointer form below can be instantiated.
template <typename F> struct Unsupported;
// The parameter pack is taken from the CK_C_ type, so each stub fits its table slot exactly and
// ignores its arguments.
template <typename... A> struct Unsupported<CK_RV (*)(A...)> {
    static CK_RV Call(A...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};
#define NOT_SUPPORTED(name) &Unsupported<CK_C_##name>::Call

// Serial sessions only, so both parallel-function queries answer CKR_FUNCTION_NOT_PARALLEL.
CK_RV GetFunctionStatus(CK_SESSION_HANDLE)
{
    return CKR_FUNCTION_NOT_PARALLEL;
}
CK_RV CancelFunction(CK_SESSION_HANDLE)
{
    return CKR_FUNCTION_NOT_PARALLEL;
}

// The entries follow the CK_FUNCTION_LIST member order after the version field; a moved entry
// would shift every later pointer.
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

// Hands out the static table and works before C_Initialize; only a null out-pointer is refused.
EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    if (!ppFunctionList)
        return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &g_functions;
    return CKR_OK;
}
