// Slot and token management: the slot list and its events, slot and token
// information, and the mechanisms of a token.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "entry.h"
#include "mechanisms.h"
#include "readers.h"
#include "token_info.h"
#include "token_objects.h"

using namespace eidkd;

namespace {

// The flags of one retry counter: locked at 0, low below its maximum, final at 1.
CK_FLAGS CounterFlags(uint8_t tries, uint8_t max, CK_FLAGS locked, CK_FLAGS low, CK_FLAGS final)
{
    // With a maximum of 3: tries 3 gives no flag, 2 gives low, 1 gives low and final, and 0 gives
    // locked. With a maximum of 1, tries 1 gives only final.
    if (tries == 0)
        return locked;
    if (tries < max)
        return low | (tries == 1 ? final : 0);
    return tries == 1 ? final : 0;
}

// The token flags for the card's PIN and PUK counters and the PIN pad.
CK_FLAGS TokenFlags(const TokenInfo &info)
{
    // These three flags are set for every token, before the card's own settings are added.
    CK_FLAGS f = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
    if (info.writeProtected)
        f |= CKF_WRITE_PROTECTED;
    if (info.pinPad)
        f |= CKF_PROTECTED_AUTHENTICATION_PATH;
    f |= CounterFlags(info.tries, info.maxTries, CKF_USER_PIN_LOCKED, CKF_USER_PIN_COUNT_LOW,
                      CKF_USER_PIN_FINAL_TRY);
    f |= CounterFlags(info.pukTries, info.pukMax, CKF_SO_PIN_LOCKED, CKF_SO_PIN_COUNT_LOW,
                      CKF_SO_PIN_FINAL_TRY);
    return f;
}

} // namespace

EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    return LibraryCall([&] {
        if (!pulCount)
            return CKR_ARGUMENTS_BAD;
        // The readers are refreshed before listing, so readers and cards that changed since the
        // last look are included.
        Refresh(false);
        CK_RV rv = SwitchAll("C_GetSlotList");
        if (rv != CKR_OK)
            return rv;
        std::vector<CK_SLOT_ID> slots;
        std::vector<Reader *> ordered;
        for (auto &r : g_readers)
            ordered.push_back(r.get());
        // Sorting by base makes the list follow slot numbers, whatever the order of g_readers.
        std::sort(ordered.begin(), ordered.end(),
                  [](const Reader *a, const Reader *b) { return a->base < b->base; });
        for (Reader *r : ordered) {
            if (tokenPresent && !r->present)
                continue;
            // Each listed reader contributes two consecutive slot IDs, for example 4 and 5 for
            // base 4.
            slots.push_back(r->base);
            slots.push_back(r->base + 1);
        }
        // The hotplug slot is added only when slots without a token were asked for.
        if (!tokenPresent && HotplugSlotWanted())
            slots.push_back(kHotplugSlot);
        return ReturnList(slots, pSlotList, pulCount);
    });
}

EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return LibraryCall([&] {
        if (!pInfo)
            return CKR_ARGUMENTS_BAD;
        // The structure is zeroed first, so fields not set below read as zero.
        memset(pInfo, 0, sizeof *pInfo);
        Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Kaldor eID");
        pInfo->hardwareVersion.major = 1;
        pInfo->firmwareVersion.major = 1;
        // The hotplug slot is answered without looking at any reader. Its flags never report a
        // token as present.
        if (slotID == kHotplugSlot && HotplugSlotWanted()) {
            Pad(pInfo->slotDescription, sizeof pInfo->slotDescription, "Virtual hotplug slot");
            pInfo->flags = CKF_REMOVABLE_DEVICE;
            return CKR_OK;
        }
        Refresh(false);
        Reader *r = nullptr;
        int token = 0;
        CK_RV rv = FindSlot(slotID, r, token);
        if (rv == CKR_OK)
            rv = Switch(*r, "C_GetSlotInfo", token);
        if (rv != CKR_OK)
            return rv;
        Pad(pInfo->slotDescription, sizeof pInfo->slotDescription, r->name);
        // Presence comes from the reader table as just refreshed.
        pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (r->present ? CKF_TOKEN_PRESENT : 0);
        return CKR_OK;
    });
}

EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    auto checks = [&] { return pInfo ? CKR_OK : CKR_ARGUMENTS_BAD; };
    return TokenCall("C_GetTokenInfo", slotID, checks, [&](Reader &r, int token) {
        TokenInfo info;
        CK_RV rv = TokenInfoOf(r, token, info);
        // When the card is removed, the reader table is refreshed before the error is returned, so
        // later calls see the change.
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
        pInfo->flags = TokenFlags(info);
        pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
        CK_ULONG sessions = 0, rw = 0;
        // Sessions are counted by slot ID alone, not by reader generation.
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
        // The time field is filled with spaces rather than zeros.
        memset(pInfo->utcTime, ' ', sizeof pInfo->utcTime);
        return CKR_OK;
    });
}

EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    // The arguments are checked once, before the polling loop starts.
    if (!pSlot || pReserved)
        return CKR_ARGUMENTS_BAD;
    for (;;) {
        bool wait = false;
        CK_RV rv = LibraryCall([&] {
            // The readers are refreshed only when no event is queued, so events already queued are
            // delivered first.
            if (g_events.empty())
                Refresh(false);
            CK_RV rv2 = SwitchAll("C_WaitForSlotEvent");
            if (rv2 != CKR_OK)
                return rv2;
            if (!g_events.empty()) {
                *pSlot = g_events.front();
                g_events.pop_front();
                return CKR_OK;
            }
            // A waiting poll is flagged only when no event was found and blocking is allowed.
            wait = !(flags & CKF_DONT_BLOCK);
            return CKR_NO_EVENT;
        });
        // A found event, an error, or CKR_NO_EVENT in non-blocking mode returns at once. A
        // blocking wait instead sleeps 200 ms outside LibraryCall and polls again.
        if (!wait)
            return rv;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList,
                                CK_ULONG_PTR pulCount)
{
    auto checks = [&] { return pulCount ? CKR_OK : CKR_ARGUMENTS_BAD; };
    return SlotCall(slotID, checks, [&](Reader &r, int token) {
        // The token as it was last seen: no fresh look at the reader.
        if (!r.present)
            return CKR_TOKEN_NOT_PRESENT;
        CK_RV rv = Switch(r, "C_GetMechanismList", token);
        if (rv == CKR_OK)
            rv = EnsureObjects(r, token);
        if (rv != CKR_OK)
            return rv;
        bool rsa = false, ec = false;
        // Only private keys count. An RSA key enables the RSA list and any other key type enables
        // the EC list, so a token without private keys lists no mechanisms.
        for (const auto &o : r.tokens[token].objects) {
            if (o.cls != CKO_PRIVATE_KEY)
                continue;
            (o.keyType == CKK_RSA ? rsa : ec) = true;
        }
        std::vector<CK_MECHANISM_TYPE> list;
        if (rsa)
            list.insert(list.end(), kRsaMechanisms.begin(), kRsaMechanisms.end());
        if (ec)
            list.insert(list.end(), kEcMechanisms.begin(), kEcMechanisms.end());
        return ReturnList(list, pList, pulCount);
    });
}

EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                CK_MECHANISM_INFO_PTR pInfo)
{
    auto checks = [&] { return pInfo ? CKR_OK : CKR_ARGUMENTS_BAD; };
    return SlotCall(slotID, checks, [&](Reader &, int) {
        // The answer depends only on the mechanism type, not on the token's keys. RSA mechanisms
        // report 1024 to 4096 bit keys and EC mechanisms report 256 bit keys.
        memset(pInfo, 0, sizeof *pInfo);
        pInfo->flags = CKF_HW | CKF_SIGN;
        if (IsRsaMechanism(type)) {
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
    });
}
