// The PKCS#11 module through its function list, against virtual cards.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <winscard.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>

#include "testbed_card.h"

using namespace testbed;

namespace {

const std::string kReader0 = kReaders[0].name;

struct Fixture : ::testing::Test {
    std::unique_ptr<VirtualCard> card;
    std::unique_ptr<Module> p11;
    TempDir dir;
    CK_SLOT_ID slot = 0;

    // Starts |profile| in reader 0 and loads the module.
    void Start(const std::string &profile)
    {
        // The card is created before the module, so reader 0 already holds it when the module is
        // loaded and SlotOf looks the reader up.
        card = std::make_unique<VirtualCard>(profile, 0);
        p11 = std::make_unique<Module>();
        slot = p11->SlotOf(kReader0);
        // A failed ASSERT inside this helper returns only from Start; the calling test body goes
        // on running.
        ASSERT_NE(slot, CK_UNAVAILABLE_INFORMATION);
    }
    // Starts the profile that DeriveProfile writes into |dir| from |base| and the JSON |edits|.
    // Tests use it to change single profile values, such as try counters or failure switches.
    void StartDerived(const std::string &base, const std::string &edits)
    {
        Start(DeriveProfile(dir, base, edits));
    }
    // The module is released before the card, the reverse of the order Start creates them in.
    void TearDown() override
    {
        p11.reset();
        card.reset();
    }
    // A failed C_GetTokenInfo is recorded as a non-fatal failure, and the structure is returned
    // all the same.
    CK_TOKEN_INFO TokenInfo(CK_SLOT_ID s)
    {
        CK_TOKEN_INFO info;
        EXPECT_EQ(p11->get()->C_GetTokenInfo(s, &info), CKR_OK);
        return info;
    }
    // An empty string is passed as a null pointer with length 0. The PIN pad tests call SetPin("",
    // "") this way to ask for entry on the reader.
    CK_RV SetPin(CK_SESSION_HANDLE s, const std::string &oldPin, const std::string &newPin)
    {
        // The casts only satisfy the non-const CK_UTF8CHAR_PTR parameter type of the function
        // list.
        auto p = [](const std::string &v) {
            return v.empty() ? nullptr
                             : reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(v.data()));
        };
        return p11->get()->C_SetPIN(s, p(oldPin), oldPin.size(), p(newPin), newPin.size());
    }
    // Same convention as SetPin: an empty |pin| becomes a null pointer with length 0.
    CK_RV InitPin(CK_SESSION_HANDLE s, const std::string &pin)
    {
        return p11->get()->C_InitPIN(
            s,
            pin.empty() ? nullptr
                        : reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data())),
            pin.size());
    }
    // Checks a login with |pin| on a fresh session and logs out again.
    // The pending slot events of this card's two slots (other readers may be in use).
    std::vector<CK_SLOT_ID> OurEvents()
    {
        // Keeps only events for slot and slot + 1 and drops those of other readers. Calling it
        // consumes what p11->Events() returned, so a second call right after shows only newer
        // events.
        std::vector<CK_SLOT_ID> out;
        for (CK_SLOT_ID e : p11->Events())
            if (e == slot || e == slot + 1)
                out.push_back(e);
        return out;
    }
    CK_RV TryLogin(CK_SLOT_ID s, CK_USER_TYPE user, const std::string &pin)
    {
        // Open(s) without flags gives a read-write session, as LoginStatesAndTries shows with
        // CKS_RW_USER_FUNCTIONS.
        CK_SESSION_HANDLE h = p11->Open(s);
        CK_RV rv = p11->Login(h, user, pin);
        // A login belongs to the token, not to the session. Logging out only after a success
        // leaves the token logged out whatever the result, so later steps start clean.
        if (rv == CKR_OK)
            p11->get()->C_Logout(h);
        p11->get()->C_CloseSession(h);
        return rv;
    }
};

// The six try-counter flags. Tests mask token flags with this so that only the counter state is
// compared.
constexpr CK_FLAGS kCounterFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY
                                   | CKF_USER_PIN_LOCKED | CKF_SO_PIN_COUNT_LOW
                                   | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

// ---------------------------------------------------------------------------
// Slots

TEST_F(Fixture, TwoConsecutiveSlotsPerReaderWithBlankPaddedDescriptions)
{
    // No card is started, so slot listing is checked with readers alone, and the fixture's slot
    // stays 0.
    p11 = std::make_unique<Module>();
    CK_ULONG n = 0;
    // The first call passes a null buffer to learn the count; the second fills a vector of that
    // size.
    ASSERT_EQ(p11->get()->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> slots(n);
    ASSERT_EQ(p11->get()->C_GetSlotList(CK_FALSE, slots.data(), &n), CKR_OK);
    // Two slots per reader. For example, four readers give eight slots, and the count must be
    // even.
    ASSERT_GE(n, 8u);
    ASSERT_EQ(n % 2, 0u);
    for (CK_ULONG i = 0; i < n; i += 2) {
        EXPECT_EQ(slots[i + 1], slots[i] + 1);
        CK_SLOT_INFO a, b;
        ASSERT_EQ(p11->get()->C_GetSlotInfo(slots[i], &a), CKR_OK);
        ASSERT_EQ(p11->get()->C_GetSlotInfo(slots[i + 1], &b), CKR_OK);
        // Both slots of a reader carry the same 64-byte description, the fixed size of
        // slotDescription in CK_SLOT_INFO.
        EXPECT_EQ(0, memcmp(a.slotDescription, b.slotDescription, 64));
    }
    // A reader name longer than 64 bytes is cut; a short one is padded with blanks.
    for (const auto &reader : kReaders) {
        CK_SLOT_ID s = p11->SlotOf(reader.name);
        ASSERT_NE(s, CK_UNAVAILABLE_INFORMATION) << reader.name;
        CK_SLOT_INFO info;
        ASSERT_EQ(p11->get()->C_GetSlotInfo(s, &info), CKR_OK);
        std::string name = reader.name;
        // For example, a 70-byte reader name keeps its first 64 bytes, and a 10-byte name gets 54
        // blanks appended.
        std::string expected = name.substr(0, 64);
        expected.resize(64, ' ');
        EXPECT_EQ(std::string(reinterpret_cast<char *>(info.slotDescription), 64), expected);
    }
    // A list too small for all slots.
    CK_ULONG small = 1;
    // The module must reject a one-entry buffer and write back the full count it needs.
    EXPECT_EQ(p11->get()->C_GetSlotList(CK_FALSE, slots.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, n);
    // The identifier with all bits set is no slot.
    CK_SLOT_INFO info;
    // ~0UL has all bits set.
    EXPECT_EQ(p11->get()->C_GetSlotInfo(~0UL, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(Fixture, TokenPresentFollowsTheCard)
{
    Start("token-ilsa");
    // Lists only slots with a token present and checks that this listing agrees with
    // CKF_TOKEN_PRESENT for slot. Both slot and slot + 1 must be listed for the result to be true.
    auto present = [&] {
        CK_ULONG n = 64;
        CK_SLOT_ID list[64];
        EXPECT_EQ(p11->get()->C_GetSlotList(CK_TRUE, list, &n), CKR_OK);
        std::vector<CK_SLOT_ID> v(list, list + n);
        CK_SLOT_INFO info;
        EXPECT_EQ(p11->get()->C_GetSlotInfo(slot, &info), CKR_OK);
        bool flag = info.flags & CKF_TOKEN_PRESENT;
        bool listed = std::find(v.begin(), v.end(), slot) != v.end()
                      && std::find(v.begin(), v.end(), slot + 1) != v.end();
        EXPECT_EQ(flag, listed);
        return listed;
    };
    EXPECT_TRUE(present());
    // While the card is out, neither slot is listed and the token flag is clear.
    card->Remove();
    EXPECT_FALSE(present());
    CK_TOKEN_INFO info;
    EXPECT_EQ(p11->get()->C_GetTokenInfo(slot, &info), CKR_TOKEN_NOT_PRESENT);
    card->Insert();
    EXPECT_TRUE(present());
    // The slot stayed the same.
    EXPECT_EQ(p11->SlotOf(kReader0), slot);
    // A second card: both pairs are listed, each in its reader's slots.
    VirtualCard second("token-ec", 1);
    CK_SLOT_ID other = p11->SlotOf(kReaders[1].name);
    CK_ULONG n = 64;
    CK_SLOT_ID list[64];
    ASSERT_EQ(p11->get()->C_GetSlotList(CK_TRUE, list, &n), CKR_OK);
    std::vector<CK_SLOT_ID> v(list, list + n);
    for (CK_SLOT_ID s : {slot, slot + 1, other, other + 1})
        EXPECT_NE(std::find(v.begin(), v.end(), s), v.end()) << s;
    // Trim drops the blank padding of the 32-byte label.
    EXPECT_EQ(Trim(TokenInfo(other).label, 32), "Lena Kovarsk (Authentication)");
}

TEST_F(Fixture, HotplugSlotWhenConfigured)
{
    // Set before the Module is constructed, so the module loads with it. It is unset after the
    // scan so that modules of later tests load without it.
    setenv("EIDKD_PKCS11_HOTPLUG_SLOT", "1", 1);
    p11 = std::make_unique<Module>();
    CK_ULONG n = 64;
    CK_SLOT_ID list[64];
    ASSERT_EQ(p11->get()->C_GetSlotList(CK_FALSE, list, &n), CKR_OK);
    int hotplug = 0;
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_SLOT_INFO info;
        ASSERT_EQ(p11->get()->C_GetSlotInfo(list[i], &info), CKR_OK);
        // Counts slots by their description; exactly one such slot must exist, and it must report
        // no token.
        if (Trim(info.slotDescription, 64) == "Virtual hotplug slot") {
            ++hotplug;
            EXPECT_FALSE(info.flags & CKF_TOKEN_PRESENT);
        }
    }
    unsetenv("EIDKD_PKCS11_HOTPLUG_SLOT");
    EXPECT_EQ(hotplug, 1);
}

TEST_F(Fixture, InitializeFinalizeCycle)
{
    // The Module constructor leaves the library initialized, so a further C_Initialize is refused.
    p11 = std::make_unique<Module>();
    EXPECT_EQ(p11->get()->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    // After C_Finalize, calls fail until the next C_Initialize; then the slot count is available
    // again.
    EXPECT_EQ(p11->get()->C_Finalize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(p11->get()->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11->get()->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11->get()->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_GE(n, 8u);
}

// A session or slot that names nothing, and every call before C_Initialize or
// after C_Finalize, fail the same way in every function; no session outlives
// C_CloseSession or C_Finalize.
TEST_F(Fixture, EveryFunctionChecksInitialisationAndItsHandle)
{
    Start("token-ilsa");
    CK_FUNCTION_LIST *f = p11->get();
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    // The buffer contents don't matter: every call below is expected to fail on its handle or on
    // initialisation.
    CK_BYTE data[32] = {}, sig[512];
    CK_ULONG n = 0, len = sizeof sig;
    CK_OBJECT_HANDLE object = 0;
    CK_ATTRIBUTE attribute = {CKA_CLASS, nullptr, 0};
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_SESSION_INFO sessionInfo;
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO tokenInfo;
    CK_MECHANISM_INFO mechanismInfo;
    // This would receive a handle only if C_OpenSession succeeded, which none of the checks
    // expect.
    CK_SESSION_HANDLE opened = 0;
    using SessionCall = std::function<CK_RV(CK_SESSION_HANDLE)>;
    // Each function that takes a session handle, with its name for failure messages.
    // C_CloseSession is last, so it too must refuse a handle that names nothing.
    const std::pair<const char *, SessionCall> sessionCalls[] = {
        {"C_GetSessionInfo",
         [&](CK_SESSION_HANDLE h) { return f->C_GetSessionInfo(h, &sessionInfo); }},
        {"C_Login", [&](CK_SESSION_HANDLE h) { return f->C_Login(h, CKU_USER, pin, sizeof pin); }},
        {"C_Logout", [&](CK_SESSION_HANDLE h) { return f->C_Logout(h); }},
        {"C_InitPIN", [&](CK_SESSION_HANDLE h) { return f->C_InitPIN(h, pin, sizeof pin); }},
        {"C_SetPIN",
         [&](CK_SESSION_HANDLE h) { return f->C_SetPIN(h, pin, sizeof pin, pin, sizeof pin); }},
        {"C_FindObjectsInit",
         [&](CK_SESSION_HANDLE h) { return f->C_FindObjectsInit(h, nullptr, 0); }},
        {"C_FindObjects", [&](CK_SESSION_HANDLE h) { return f->C_FindObjects(h, &object, 1, &n); }},
        {"C_FindObjectsFinal", [&](CK_SESSION_HANDLE h) { return f->C_FindObjectsFinal(h); }},
        {"C_GetAttributeValue",
         [&](CK_SESSION_HANDLE h) { return f->C_GetAttributeValue(h, 1, &attribute, 1); }},
        {"C_SignInit", [&](CK_SESSION_HANDLE h) { return f->C_SignInit(h, &mechanism, 1); }},
        {"C_Sign", [&](CK_SESSION_HANDLE h) { return f->C_Sign(h, data, sizeof data, sig, &len); }},
        {"C_SignUpdate",
         [&](CK_SESSION_HANDLE h) { return f->C_SignUpdate(h, data, sizeof data); }},
        {"C_SignFinal", [&](CK_SESSION_HANDLE h) { return f->C_SignFinal(h, sig, &len); }},
        {"C_CloseSession", [&](CK_SESSION_HANDLE h) { return f->C_CloseSession(h); }},
    };
    using SlotCall = std::function<CK_RV(CK_SLOT_ID)>;
    // Each function that takes a slot ID; the same table is run with an invalid ID and again after
    // C_Finalize.
    const std::pair<const char *, SlotCall> slotCalls[] = {
        {"C_GetSlotInfo", [&](CK_SLOT_ID id) { return f->C_GetSlotInfo(id, &slotInfo); }},
        {"C_GetTokenInfo", [&](CK_SLOT_ID id) { return f->C_GetTokenInfo(id, &tokenInfo); }},
        {"C_GetMechanismList",
         [&](CK_SLOT_ID id) { return f->C_GetMechanismList(id, nullptr, &n); }},
        {"C_GetMechanismInfo",
         [&](CK_SLOT_ID id) { return f->C_GetMechanismInfo(id, CKM_RSA_PKCS, &mechanismInfo); }},
        {"C_OpenSession",
         [&](CK_SLOT_ID id) {
             return f->C_OpenSession(id, CKF_SERIAL_SESSION, nullptr, nullptr, &opened);
         }},
        {"C_CloseAllSessions", [&](CK_SLOT_ID id) { return f->C_CloseAllSessions(id); }},
    };

    // The handle was valid once and was then closed, so stale handles, not only never-issued ones,
    // must be refused.
    CK_SESSION_HANDLE closed = p11->Open(slot);
    ASSERT_EQ(f->C_CloseSession(closed), CKR_OK);
    for (const auto &c : sessionCalls)
        EXPECT_EQ(c.second(closed), CKR_SESSION_HANDLE_INVALID) << c.first;
    for (const auto &c : slotCalls)
        EXPECT_EQ(c.second(~0UL), CKR_SLOT_ID_INVALID) << c.first;

    // This session is still open when C_Finalize runs; the checks below show that the missing
    // initialisation is reported ahead of the handle.
    CK_SESSION_HANDLE open = p11->Open(slot);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    for (const auto &c : sessionCalls)
        EXPECT_EQ(c.second(open), CKR_CRYPTOKI_NOT_INITIALIZED) << c.first;
    for (const auto &c : slotCalls)
        EXPECT_EQ(c.second(slot), CKR_CRYPTOKI_NOT_INITIALIZED) << c.first;
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_SLOT_ID event = 0;
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // A second C_Finalize is refused too.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // After the new C_Initialize, the session opened before C_Finalize no longer exists.
    EXPECT_EQ(f->C_GetSessionInfo(open, &sessionInfo), CKR_SESSION_HANDLE_INVALID);
}

// ---------------------------------------------------------------------------
// Tokens

TEST_F(Fixture, TokenInformationFromTheProfile)
{
    // Expected labels of slot and slot + 1, with the write protection and PIN length limits of the
    // first token.
    struct Case {
        const char *profile;
        const char *first, *second;
        bool writeProtected;
        CK_ULONG minLen, maxLen;
    } cases[] = {
        {"token-ilsa", "Ilsa Dravek (Authentication)", "Ilsa Dravek (Signature PIN)", true, 4, 8},
        {"token-sigfirst", "Ilsa Dravek (Signature PIN)", "Ilsa Dravek (Authentication)", true, 6,
         8},
        {"token-open", "Ilsa Dravek (Authentication)", "Ilsa Dravek (Signature PIN)", false, 4, 64},
    };
    // Each case starts its own card and module and releases both at the end, so the next Start
    // begins from nothing.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.profile);
        Start(c.profile);
        CK_TOKEN_INFO a = TokenInfo(slot), b = TokenInfo(slot + 1);
        EXPECT_EQ(Trim(a.label, 32), c.first);
        EXPECT_EQ(Trim(b.label, 32), c.second);
        EXPECT_EQ(bool(a.flags & CKF_WRITE_PROTECTED), c.writeProtected);
        EXPECT_EQ(a.ulMinPinLen, c.minLen);
        EXPECT_EQ(a.ulMaxPinLen, c.maxLen);
        // By default no PIN pad is announced and no counter flag is set.
        EXPECT_FALSE(a.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
        EXPECT_EQ(a.flags & kCounterFlags, 0u);
        p11.reset();
        card.reset();
    }
}

TEST_F(Fixture, TriesFlagsFollowTheCounters)
{
    // Remaining tries map to flags: three give none, two give COUNT_LOW, one adds FINAL_TRY, and
    // zero gives LOCKED alone.
    struct Case {
        int pinTries, pukTries;
        CK_FLAGS flags;
    } cases[] = {
        {3, 3, 0},
        {2, 3, CKF_USER_PIN_COUNT_LOW},
        {1, 3, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {0, 3, CKF_USER_PIN_LOCKED},
        {3, 2, CKF_SO_PIN_COUNT_LOW},
        {3, 1, CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY},
        {3, 0, CKF_SO_PIN_LOCKED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.pinTries) + "/" + std::to_string(c.pukTries));
        // For pinTries 2 and pukTries 3 this builds {"token.secrets.pin1.tries": 2,
        // "token.secrets.puk.tries": 3}.
        StartDerived("token-ilsa",
                     "{\"token.secrets.pin1.tries\": " + std::to_string(c.pinTries)
                         + ", \"token.secrets.puk.tries\": " + std::to_string(c.pukTries) + "}");
        EXPECT_EQ(p11->TokenFlags(slot) & kCounterFlags, c.flags);
        // The PUK counter shows on both tokens; PIN2 is untouched.
        EXPECT_EQ(p11->TokenFlags(slot + 1) & kCounterFlags, c.flags & ~CKF_USER_PIN_COUNT_LOW
                                                                 & ~CKF_USER_PIN_FINAL_TRY
                                                                 & ~CKF_USER_PIN_LOCKED);
        p11.reset();
        card.reset();
    }
}

TEST_F(Fixture, CertificatesWithIdLabelAndValue)
{
    Start("token-ilsa");
    // Certificates per slot in the order Find returns them, as (CKA_ID, CKA_LABEL, file compared
    // with CKA_VALUE). The IDs are one byte long.
    struct Expected {
        CK_SLOT_ID slot;
        std::vector<std::tuple<std::string, std::string, std::string>> certs; // id, label, file
    } expected[] = {
        {slot, {{"\x01", "Authentication Certificate", "cards/ilsa-dravek/auth.der"}}},
        {slot + 1,
         {{"\x10", "Card CA", "ca/card-ca.der"},
          {"\x02", "Signature Certificate", "cards/ilsa-dravek/sign.der"}}},
    };
    for (const auto &e : expected) {
        // A read-only session is enough to find public objects without a login.
        CK_SESSION_HANDLE s = p11->Open(e.slot, CKF_SERIAL_SESSION);
        auto found = p11->Find(s, CKO_CERTIFICATE);
        ASSERT_EQ(found.size(), e.certs.size());
        for (size_t i = 0; i < found.size(); ++i) {
            auto id = p11->Attr(s, found[i], CKA_ID);
            auto label = p11->Attr(s, found[i], CKA_LABEL);
            EXPECT_EQ(std::string(id.begin(), id.end()), std::get<0>(e.certs[i]));
            EXPECT_EQ(std::string(label.begin(), label.end()), std::get<1>(e.certs[i]));
            EXPECT_EQ(p11->Attr(s, found[i], CKA_VALUE),
                      ReadFile(PkiFile(std::get<2>(e.certs[i]))));
        }
        // The private key beside the user certificate has the same CKA_ID.
        auto keys = p11->Find(s, CKO_PRIVATE_KEY);
        ASSERT_EQ(keys.size(), 1u);
        // found.back() is the user certificate on both tokens, since the CA certificate comes
        // first on slot + 1.
        EXPECT_EQ(p11->Attr(s, keys[0], CKA_ID), p11->Attr(s, found.back(), CKA_ID));
        // Its private part stays on the card.
        CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
        // A sensitive attribute is refused, and its length is set to CK_UNAVAILABLE_INFORMATION
        // rather than to a size.
        EXPECT_EQ(p11->get()->C_GetAttributeValue(s, keys[0], &value, 1), CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(value.ulValueLen, CK_UNAVAILABLE_INFORMATION);
        p11->get()->C_CloseSession(s);
    }
}

TEST_F(Fixture, TokenWithoutCertificates)
{
    // An empty object list for the second token leaves it with neither certificates nor keys.
    StartDerived("token-ilsa", R"({"token.tokens.1.objects": []})");
    CK_SESSION_HANDLE s = p11->Open(slot + 1, CKF_SERIAL_SESSION);
    EXPECT_TRUE(p11->Find(s, CKO_CERTIFICATE).empty());
    EXPECT_TRUE(p11->Find(s, CKO_PRIVATE_KEY).empty());
}

TEST_F(Fixture, AttributeLengthsAndSmallBuffers)
{
    Start("token-ilsa");
    CK_SESSION_HANDLE s = p11->Open(slot, CKF_SERIAL_SESSION);
    auto certs = p11->Find(s, CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 1u);
    unsigned char small[4];
    // The first attribute has a 4-byte buffer, too small for a certificate; the second asks only
    // for the length of CKA_ID.
    CK_ATTRIBUTE a[2] = {{CKA_VALUE, small, sizeof small}, {CKA_ID, nullptr, 0}};
    // The whole call reports BUFFER_TOO_SMALL, yet it still fills in the second attribute's length
    // of 1.
    EXPECT_EQ(p11->get()->C_GetAttributeValue(s, certs[0], a, 2), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(a[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(a[1].ulValueLen, 1u);
    // A certificate object has no modulus, so its type is invalid for this object.
    CK_ATTRIBUTE unknown = {CKA_MODULUS, nullptr, 0};
    EXPECT_EQ(p11->get()->C_GetAttributeValue(s, certs[0], &unknown, 1),
              CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(p11->get()->C_GetAttributeValue(s, 0x7777, &unknown, 1), CKR_OBJECT_HANDLE_INVALID);
}

// ---------------------------------------------------------------------------
// PINs

TEST_F(Fixture, LoginStatesAndTries)
{
    Start("token-ilsa");
    CK_SESSION_HANDLE s = p11->Open(slot);
    // Run in order on one session, each followed by a check of the counter flags. Two wrong PINs
    // bring the flags to COUNT_LOW and then to COUNT_LOW | FINAL_TRY; the right PIN clears them. A
    // repeat login is refused, and so is an SO login while the user is logged in.
    struct Step {
        CK_USER_TYPE user;
        const char *pin;
        CK_RV rv;
        CK_FLAGS flagsAfter;
    } steps[] = {
        {CKU_USER, "9999", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {CKU_USER, "9998", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {CKU_USER, "1234", CKR_OK, 0},
        {CKU_USER, "1234", CKR_USER_ALREADY_LOGGED_IN, 0},
        {CKU_SO, "12345678", CKR_USER_ANOTHER_ALREADY_LOGGED_IN, 0},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.pin);
        EXPECT_EQ(p11->Login(s, st.user, st.pin), st.rv);
        EXPECT_EQ(p11->TokenFlags(slot) & kCounterFlags, st.flagsAfter);
    }
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->get()->C_GetSessionInfo(s, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    // The login belongs to the token: a second session shares it.
    CK_SESSION_HANDLE s2 = p11->Open(slot, CKF_SERIAL_SESSION);
    ASSERT_EQ(p11->get()->C_GetSessionInfo(s2, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(p11->get()->C_Logout(s), CKR_OK);
    // A second logout finds nobody logged in.
    EXPECT_EQ(p11->get()->C_Logout(s), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(p11->Login(s, CKU_SO, "12345678"), CKR_OK);
    EXPECT_EQ(p11->Login(s, CKU_USER, "1234"), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    EXPECT_EQ(p11->get()->C_Logout(s), CKR_OK);
    // PIN2 guards the second token; PIN1 does not open it.
    EXPECT_EQ(TryLogin(slot + 1, CKU_USER, "1234"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(TryLogin(slot + 1, CKU_USER, "654321"), CKR_PIN_INCORRECT);
    EXPECT_EQ(TryLogin(slot + 1, CKU_USER, "123456"), CKR_OK);
    // The card's log shows the commands, never the values.
    auto apdus = card->Apdus();
    // The command entry is logged with its data bytes masked.
    EXPECT_NE(std::find(apdus.begin(), apdus.end(), "00 20 00 01 04 ** ** ** **"), apdus.end());
    for (const auto &a : apdus)
        EXPECT_EQ(a.find("31 32 33 34"), std::string::npos) << a;
}

TEST_F(Fixture, BlockedPinAndUnblockWithThePuk)
{
    // With one try left on PIN2, a single wrong guess locks it.
    StartDerived("token-ilsa", R"({"token.secrets.pin2.tries": 1})");
    CK_SLOT_ID sig = slot + 1;
    EXPECT_EQ(TryLogin(sig, CKU_USER, "000000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(p11->TokenFlags(sig) & kCounterFlags, CKF_USER_PIN_LOCKED);
    // Once the PIN is locked, even the right value is refused.
    EXPECT_EQ(TryLogin(sig, CKU_USER, "123456"), CKR_PIN_LOCKED);

    CK_SESSION_HANDLE s = p11->Open(sig);
    // C_InitPIN needs a security officer login first.
    EXPECT_EQ(InitPin(s, "222222"), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(p11->Login(s, CKU_SO, "87654321"), CKR_PIN_INCORRECT);
    // A wrong PUK lowers the SO counter, which the first token shows as well.
    EXPECT_EQ(p11->TokenFlags(slot) & CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_COUNT_LOW);
    EXPECT_EQ(p11->Login(s, CKU_SO, "12345678"), CKR_OK);
    // A 2-character PIN is outside the length range, and the range is checked before the new PIN
    // is set.
    EXPECT_EQ(InitPin(s, "12"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(InitPin(s, "222222"), CKR_OK);
    EXPECT_EQ(p11->get()->C_Logout(s), CKR_OK);
    p11->get()->C_CloseSession(s);
    // The new PIN2 works with its tries reset; the PUK counter is full again.
    EXPECT_EQ(p11->TokenFlags(sig) & kCounterFlags, 0u);
    EXPECT_EQ(TryLogin(sig, CKU_USER, "222222"), CKR_OK);
}

TEST_F(Fixture, ChangePinAndPuk)
{
    Start("token-ilsa");
    CK_SESSION_HANDLE ro = p11->Open(slot, CKF_SERIAL_SESSION);
    // C_SetPIN needs a read-write session.
    EXPECT_EQ(SetPin(ro, "1234", "5678"), CKR_SESSION_READ_ONLY);
    CK_SESSION_HANDLE s = p11->Open(slot);
    EXPECT_EQ(SetPin(s, "0000", "5678"), CKR_PIN_INCORRECT);
    // Nine characters exceed the maximum of 8 for this token.
    EXPECT_EQ(SetPin(s, "1234", "123456789"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(SetPin(s, "1234", "5678"), CKR_OK);
    EXPECT_EQ(TryLogin(slot, CKU_USER, "1234"), CKR_PIN_INCORRECT);
    EXPECT_EQ(TryLogin(slot, CKU_USER, "5678"), CKR_OK);
    // The PUK, changed by the logged-in security officer.
    ASSERT_EQ(p11->Login(s, CKU_SO, "12345678"), CKR_OK);
    EXPECT_EQ(SetPin(s, "12345678", "87654321"), CKR_OK);
    p11->get()->C_Logout(s);
    EXPECT_EQ(TryLogin(slot, CKU_SO, "87654321"), CKR_OK);
}

// ---------------------------------------------------------------------------
// PIN pad

TEST_F(Fixture, PinPadScriptedInput)
{
    // Each script is a JSON list of reader entries, taken in turn by the PIN pad prompts. The
    // "unblock" case uses two of them, for the SO login and then the new PIN. An empty list ends
    // the prompt as cancelled. A session flags value of 6 is CKF_SERIAL_SESSION | CKF_RW_SESSION.
    struct Case {
        const char *name;
        const char *script;
        CK_FLAGS sessionFlags;
        int op; // 0 verify, 1 change, 2 unblock (SO login then InitPIN)
        CK_RV rv;
        const char *checkUser; // after success: this login must work (CKU_USER or SO for PUK)
        CK_USER_TYPE checkType;
    } cases[] = {
        {"verify", R"([{"keys": ["1234"]}])", 6, 0, CKR_OK, nullptr, 0},
        {"verify wrong", R"([{"keys": ["1111"]}])", 6, 0, CKR_PIN_INCORRECT, nullptr, 0},
        {"verify cancel", R"([{"cancel": true}])", 6, 0, CKR_FUNCTION_CANCELED, nullptr, 0},
        {"verify nobody types", "[]", 6, 0, CKR_FUNCTION_CANCELED, nullptr, 0},
        {"change", R"([{"keys": ["1234", "4321", "4321"]}])", 6, 1, CKR_OK, "4321", CKU_USER},
        {"change unsupported", R"([{"not_supported": true}])", 6, 1, CKR_FUNCTION_NOT_SUPPORTED,
         nullptr, 0},
        {"change PUK", R"([{"keys": ["12345678", "11112222", "11112222"]}])", 0x80000007, 1, CKR_OK,
         "11112222", CKU_SO},
        {"unblock", R"([{"keys": ["12345678"]}, {"keys": ["9090", "9090"]}])", 6, 2, CKR_OK, "9090",
         CKU_USER},
        {"unblock wrong PUK", R"([{"keys": ["00000000"]}])", 6, 2, CKR_PIN_INCORRECT, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StartDerived("token-ilsa", std::string("{\"token.pinpad\": ") + c.script + "}");
        // Every scripted token must announce a protected authentication path.
        ASSERT_TRUE(p11->TokenFlags(slot) & CKF_PROTECTED_AUTHENTICATION_PATH);
        CK_SESSION_HANDLE s = p11->Open(slot, c.sessionFlags);
        CK_RV rv;
        // All values are empty, so the reader is asked for every entry.
        if (c.op == 0) {
            rv = p11->Login(s, CKU_USER, "");
        } else if (c.op == 1) {
            rv = SetPin(s, "", "");
        } else {
            rv = p11->Login(s, CKU_SO, "");
            if (rv == CKR_OK)
                rv = InitPin(s, "");
        }
        EXPECT_EQ(rv, c.rv);
        p11->get()->C_CloseSession(s);
        // Keyboard values still work on a PIN pad token.
        if (c.checkUser) {
            EXPECT_EQ(TryLogin(slot, c.checkType, c.checkUser), CKR_OK);
        }
        p11.reset();
        card.reset();
    }
}

TEST_F(Fixture, PinPadOperationTheReaderCannotDo)
{
    StartDerived(
        "token-ilsa",
        R"({"token.pinpad": [{"keys": ["1234"]}], "token.pinpad_unsupported": ["change"]})");
    CK_SESSION_HANDLE s = p11->Open(slot);
    // The profile marks change as unsupported by the reader, so C_SetPIN is refused while
    // verification still takes the scripted keys.
    EXPECT_EQ(SetPin(s, "", ""), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(p11->Login(s, CKU_USER, ""), CKR_OK);
}

TEST_F(Fixture, LoginFromASecondThreadWhileTheFirstPolls)
{
    // The scripted entry carries a delay, so the login stays pending while the loop below runs.
    StartDerived("token-ilsa", R"({"token.pinpad": [{"keys": ["1234"], "delay": 1.0}]})");
    CK_SESSION_HANDLE s = p11->Open(slot);
    // done is atomic because the worker writes it while the loop reads it. loginRv is read only
    // after join, which orders it after the worker's write.
    std::atomic<bool> done {false};
    CK_RV loginRv = CKR_GENERAL_ERROR;
    std::thread worker([&] {
        loginRv = p11->Login(s, CKU_USER, "");
        done = true;
    });
    int polls = 0;
    while (!done) {
        CK_TOKEN_INFO info;
        // Each poll on the other token must succeed while the login waits for the PIN pad.
        CK_RV rv = p11->get()->C_GetTokenInfo(slot + 1, &info);
        EXPECT_EQ(rv, CKR_OK);
        ++polls;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    worker.join();
    EXPECT_EQ(loginRv, CKR_OK);
    EXPECT_GE(polls, 1);
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->get()->C_GetSessionInfo(s, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
}

// ---------------------------------------------------------------------------
// Signing

bool VerifyWithCertificate(const std::vector<unsigned char> &certDer, const EVP_MD *md,
                           const std::string &data, const std::vector<unsigned char> &sig,
                           bool rawEcdsa)
{
    const unsigned char *p = certDer.data();
    // d2i_X509 advances p; a certificate that does not parse makes the check fail.
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
    if (!x)
        return false;
    EVP_PKEY *key = X509_get_pubkey(x);
    std::vector<unsigned char> s = sig;
    // A raw ECDSA signature is r followed by s, 32 bytes each. Verification needs them re-encoded
    // as a DER ECDSA-Sig-Value, so a 64-byte signature splits at byte 32.
    if (rawEcdsa) {
        ECDSA_SIG *es = ECDSA_SIG_new();
        // ECDSA_SIG_set0 takes both BIGNUMs, and ECDSA_SIG_free below releases them with the
        // structure.
        ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), 32, nullptr),
                       BN_bin2bn(sig.data() + 32, 32, nullptr));
        // The first call with a null buffer returns the DER length; the second writes that many
        // bytes.
        int len = i2d_ECDSA_SIG(es, nullptr);
        s.resize(static_cast<size_t>(len));
        unsigned char *q = s.data();
        i2d_ECDSA_SIG(es, &q);
        ECDSA_SIG_free(es);
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // EVP_DigestVerify hashes |data| itself, so callers pass the original message even when the
    // card signed a prepared hash.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1
              && EVP_DigestVerify(ctx, s.data(), s.size(),
                                  reinterpret_cast<const unsigned char *>(data.data()), data.size())
                     == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    X509_free(x);
    return ok;
}

TEST_F(Fixture, SignOnTheCard)
{
    const std::string data = "to be signed";
    unsigned char sha256[32];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), sha256);
    const unsigned char prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // The 19-byte prefix followed by the 32-byte hash gives the 51-byte input for CKM_RSA_PKCS.
    std::string digestInfo(reinterpret_cast<const char *>(prefix), sizeof prefix);
    digestInfo.append(reinterpret_cast<const char *>(sha256), 32);
    struct Case {
        const char *profile;
        CK_SLOT_ID token;
        const char *pin;
        CK_MECHANISM_TYPE mech;
        std::string input;
        const char *cert;
        bool rawEcdsa;
    } cases[] = {
        {"token-ilsa", 0, "1234", CKM_SHA256_RSA_PKCS, data, "cards/ilsa-dravek/auth.der", false},
        {"token-ilsa", 0, "1234", CKM_RSA_PKCS, digestInfo, "cards/ilsa-dravek/auth.der", false},
        {"token-ilsa", 1, "123456", CKM_SHA256_RSA_PKCS, data, "cards/ilsa-dravek/sign.der", false},
        {"token-ec", 0, "1234", CKM_ECDSA_SHA256, data, "cards/lena-kovarsk/auth.der", true},
        {"token-ec", 0, "1234", CKM_ECDSA, std::string(reinterpret_cast<char *>(sha256), 32),
         "cards/lena-kovarsk/auth.der", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " mechanism " + std::to_string(c.mech));
        Start(c.profile);
        // c.token chooses the first or the second token of the card.
        CK_SESSION_HANDLE s = p11->Open(slot + c.token);
        auto keys = p11->Find(s, CKO_PRIVATE_KEY);
        ASSERT_EQ(keys.size(), 1u);
        CK_MECHANISM m = {c.mech, nullptr, 0};
        // Not logged in: the card refuses.
        EXPECT_EQ(p11->get()->C_SignInit(s, &m, keys[0]), CKR_USER_NOT_LOGGED_IN);
        ASSERT_EQ(p11->Login(s, CKU_USER, c.pin), CKR_OK);
        ASSERT_EQ(p11->get()->C_SignInit(s, &m, keys[0]), CKR_OK);
        CK_ULONG len = 0;
        auto in = reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(c.input.data()));
        // A null buffer asks only for the length; under PKCS#11 this does not end the operation,
        // so the second call can still sign.
        ASSERT_EQ(p11->get()->C_Sign(s, in, c.input.size(), nullptr, &len), CKR_OK);
        std::vector<unsigned char> sig(len);
        ASSERT_EQ(p11->get()->C_Sign(s, in, c.input.size(), sig.data(), &len), CKR_OK);
        // Shrinks the buffer to the length the real call reported.
        sig.resize(len);
        EXPECT_TRUE(
            VerifyWithCertificate(ReadFile(PkiFile(c.cert)), EVP_sha256(), data, sig, c.rawEcdsa));
        p11.reset();
        card.reset();
    }
}

// Raw RSA over a block padded by the caller (as OpenSSL does for PSS) equals the
// card's own PKCS#1 padding; the 257 bytes of the command go out as a chain.
TEST_F(Fixture, RawRsaMatchesPkcs1Padding)
{
    Start("token-ilsa");
    CK_SESSION_HANDLE s = p11->Open(slot);
    ASSERT_EQ(p11->Login(s, CKU_USER, "1234"), CKR_OK);
    auto keys = p11->Find(s, CKO_PRIVATE_KEY);
    ASSERT_EQ(keys.size(), 1u);
    // Signs |in| with a fresh C_SignInit for each call, into a 512-byte buffer cut to the returned
    // length.
    auto sign = [&](CK_MECHANISM_TYPE mech, std::vector<unsigned char> in) {
        CK_MECHANISM m = {mech, nullptr, 0};
        std::vector<unsigned char> sig(512);
        CK_ULONG len = sig.size();
        EXPECT_EQ(p11->get()->C_SignInit(s, &m, keys[0]), CKR_OK);
        EXPECT_EQ(p11->get()->C_Sign(s, in.data(), in.size(), sig.data(), &len), CKR_OK);
        sig.resize(len);
        return sig;
    };
    // digestInfo is 51 bytes of one value.
    std::vector<unsigned char> digestInfo(51, 0x5A);
    std::vector<unsigned char> block = {0x00, 0x01};
    // The block is 2 + (256 - 3 - 51 = 202) + 1 + 51 = 256 bytes, the size of the signature
    // checked below.
    block.insert(block.end(), 256 - 3 - digestInfo.size(), 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), digestInfo.begin(), digestInfo.end());
    auto pkcs1 = sign(CKM_RSA_PKCS, digestInfo);
    ASSERT_EQ(pkcs1.size(), 256u);
    // The raw signature of the block padded by hand must equal the card's PKCS#1 signature of the
    // same 51 bytes.
    EXPECT_EQ(sign(CKM_RSA_X_509, block), pkcs1);
    // A signature buffer too small is reported with the length needed.
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11->get()->C_SignInit(s, &m, keys[0]), CKR_OK);
    unsigned char small[16];
    CK_ULONG len = sizeof small;
    EXPECT_EQ(p11->get()->C_Sign(s, digestInfo.data(), digestInfo.size(), small, &len),
              CKR_BUFFER_TOO_SMALL);
    // The length needed, 256, is written back.
    EXPECT_EQ(len, 256u);
}

TEST_F(Fixture, MechanismMismatchAndUnsupportedFunctions)
{
    Start("token-ilsa");
    CK_SESSION_HANDLE s = p11->Open(slot);
    ASSERT_EQ(p11->Login(s, CKU_USER, "1234"), CKR_OK);
    auto keys = p11->Find(s, CKO_PRIVATE_KEY);
    ASSERT_EQ(keys.size(), 1u);
    CK_MECHANISM ec = {CKM_ECDSA, nullptr, 0};
    // An EC mechanism on an RSA key is refused as a key type mismatch, and AES-CBC is no signing
    // mechanism at all.
    EXPECT_EQ(p11->get()->C_SignInit(s, &ec, keys[0]), CKR_KEY_TYPE_INCONSISTENT);
    CK_MECHANISM aes = {CKM_AES_CBC, nullptr, 0};
    EXPECT_EQ(p11->get()->C_SignInit(s, &aes, keys[0]), CKR_MECHANISM_INVALID);
    // Encryption, key generation and object deletion all report the function as unsupported.
    EXPECT_EQ(p11->get()->C_EncryptInit(s, &aes, keys[0]), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(p11->get()->C_GenerateKeyPair(s, &aes, nullptr, 0, nullptr, 0, nullptr, nullptr),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(p11->get()->C_DestroyObject(s, keys[0]), CKR_FUNCTION_NOT_SUPPORTED);
    CK_ULONG n = 0;
    ASSERT_EQ(p11->get()->C_GetMechanismList(slot, nullptr, &n), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> mechs(n);
    ASSERT_EQ(p11->get()->C_GetMechanismList(slot, mechs.data(), &n), CKR_OK);
    EXPECT_NE(std::find(mechs.begin(), mechs.end(), CKM_RSA_PKCS), mechs.end());
    // The slot lists RSA PKCS#1 and leaves out ECDSA for this RSA token.
    EXPECT_EQ(std::find(mechs.begin(), mechs.end(), CKM_ECDSA), mechs.end());
}

// ---------------------------------------------------------------------------
// Failure switches of the profile

TEST_F(Fixture, FailureSwitches)
{
    // Each case arms one function to fail once with the given value. It then walks the same call
    // sequence and checks the result only at the switched function. The switch fires once
    // ("times": 1), so the later steps must succeed where they are asserted.
    struct Case {
        const char *function;
        const char *rv;
        CK_RV expected;
    } cases[] = {
        {"C_GetSlotList", "CKR_GENERAL_ERROR", CKR_GENERAL_ERROR},
        {"C_GetSlotInfo", "CKR_DEVICE_ERROR", CKR_DEVICE_ERROR},
        {"C_GetTokenInfo", "CKR_DEVICE_REMOVED", CKR_DEVICE_REMOVED},
        {"C_OpenSession", "CKR_SESSION_COUNT", CKR_SESSION_COUNT},
        {"C_FindObjectsInit", "CKR_FUNCTION_FAILED", CKR_FUNCTION_FAILED},
        {"C_GetAttributeValue", "CKR_DEVICE_MEMORY", CKR_DEVICE_MEMORY},
        {"C_Login", "CKR_PIN_EXPIRED", CKR_PIN_EXPIRED},
        {"C_SetPIN", "CKR_FUNCTION_REJECTED", CKR_FUNCTION_REJECTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        // For the C_Login case the edits read {"token.failures": {"C_Login": {"rv":
        // "CKR_PIN_EXPIRED", "times": 1}}}.
        card = std::make_unique<VirtualCard>(DeriveProfile(dir, "token-ilsa",
                                                           std::string("{\"token.failures\": {\"")
                                                               + c.function + "\": {\"rv\": \""
                                                               + c.rv + "\", \"times\": 1}}}"),
                                             0);
        p11 = std::make_unique<Module>();
        CK_FUNCTION_LIST *f = p11->get();
        std::string fn = c.function;
        CK_ULONG n = 64;
        CK_SLOT_ID list[64];
        CK_RV rv = f->C_GetSlotList(CK_TRUE, list, &n);
        if (fn == "C_GetSlotList") {
            EXPECT_EQ(rv, c.expected);
            // The switch has fired, so the repeat succeeds.
            rv = f->C_GetSlotList(CK_TRUE, list, &n); // once only
            EXPECT_EQ(rv, CKR_OK);
        }
        ASSERT_EQ(rv, CKR_OK);
        slot = CK_UNAVAILABLE_INFORMATION;
        // The search by description is skipped for the C_GetSlotInfo case; that case finds its
        // slot through SlotOf instead.
        for (CK_ULONG i = 0; i < n && fn != "C_GetSlotInfo"; ++i) {
            CK_SLOT_INFO si;
            if (f->C_GetSlotInfo(list[i], &si) == CKR_OK
                && Trim(si.slotDescription, 64) == kReader0) {
                slot = list[i];
                break;
            }
        }
        if (fn == "C_GetSlotInfo") {
            slot = p11->SlotOf(kReader0); // the first call met the switch
            CK_SLOT_INFO si;
            EXPECT_EQ(f->C_GetSlotInfo(slot, &si), CKR_OK);
        }
        ASSERT_NE(slot, CK_UNAVAILABLE_INFORMATION);
        CK_TOKEN_INFO ti;
        rv = f->C_GetTokenInfo(slot, &ti);
        if (fn == "C_GetTokenInfo") {
            EXPECT_EQ(rv, c.expected);
        }
        CK_SESSION_HANDLE s = 0;
        // A read-write session, because C_SetPIN at the end of the sequence refuses read-only
        // ones.
        rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        if (fn == "C_OpenSession") {
            EXPECT_EQ(rv, c.expected);
            // Retried once the switch has fired, so the rest of the sequence has a session.
            rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        }
        ASSERT_EQ(rv, CKR_OK);
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
        rv = f->C_FindObjectsInit(s, &t, 1);
        if (fn == "C_FindObjectsInit") {
            EXPECT_EQ(rv, c.expected);
        }
        // When C_FindObjectsInit fails, the search and the attribute read are skipped.
        if (rv == CKR_OK) {
            CK_OBJECT_HANDLE h;
            f->C_FindObjects(s, &h, 1, &n);
            f->C_FindObjectsFinal(s);
            CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
            rv = f->C_GetAttributeValue(s, h, &a, 1);
            if (fn == "C_GetAttributeValue") {
                EXPECT_EQ(rv, c.expected);
            }
        }
        rv = p11->Login(s, CKU_USER, "1234");
        if (fn == "C_Login") {
            EXPECT_EQ(rv, c.expected);
        }
        // Setting the PIN to its own value keeps "1234" valid.
        rv = SetPin(s, "1234", "1234");
        if (fn == "C_SetPIN") {
            EXPECT_EQ(rv, c.expected);
        }
        // Both are released so the next case starts with a new profile and a fresh module.
        p11.reset();
        card.reset();
    }
}

// The switchable functions the test above leaves out: each, armed, fails once
// with its switch's value, then does its work again.
TEST_F(Fixture, EveryFunctionMeetsItsOwnSwitch)
{
    // Shared state, captured by reference in the case lambdas. f is set only after the module
    // starts.
    CK_FUNCTION_LIST *f = nullptr;
    CK_SESSION_HANDLE s = 0;
    CK_ULONG n = 0;
    CK_OBJECT_HANDLE found[8];
    std::vector<CK_OBJECT_HANDLE> keys;
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[] = "to be signed";
    CK_BYTE sig[512];
    CK_ULONG len = sizeof sig;
    CK_SLOT_ID event = 0;
    struct Case {
        const char *function;
        const char *rvName;
        CK_RV rv;
        std::function<void()> before;
        std::function<CK_RV()> call;
        CK_RV again; // the same call once the switch has fired
    };
    // In order: each case starts from the state the one before left.
    const Case cases[] = {
        {"C_GetMechanismList", "CKR_DEVICE_MEMORY", CKR_DEVICE_MEMORY, nullptr,
         [&] { return f->C_GetMechanismList(slot, nullptr, &n); }, CKR_OK},
        {"C_WaitForSlotEvent", "CKR_FUNCTION_FAILED", CKR_FUNCTION_FAILED, [&] { p11->Events(); },
         [&] { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr); }, CKR_NO_EVENT},
        {"C_FindObjects", "CKR_DEVICE_ERROR", CKR_DEVICE_ERROR,
         [&] {
             s = p11->Open(slot);
             ASSERT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
         },
         [&] { return f->C_FindObjects(s, found, 8, &n); }, CKR_OK},
        {"C_InitPIN", "CKR_FUNCTION_REJECTED", CKR_FUNCTION_REJECTED,
         [&] { f->C_FindObjectsFinal(s); }, [&] { return InitPin(s, "1234"); },
         CKR_USER_NOT_LOGGED_IN},
        {"C_SignInit", "CKR_HOST_MEMORY", CKR_HOST_MEMORY,
         [&] {
             ASSERT_EQ(p11->Login(s, CKU_USER, "1234"), CKR_OK);
             keys = p11->Find(s, CKO_PRIVATE_KEY);
             ASSERT_EQ(keys.size(), 1u);
         },
         [&] { return f->C_SignInit(s, &mechanism, keys[0]); }, CKR_OK},
        // A failed C_Sign ends the operation.
        {"C_Sign", "CKR_GENERAL_ERROR", CKR_GENERAL_ERROR, nullptr,
         [&] { return f->C_Sign(s, data, sizeof data, sig, &len); }, CKR_OPERATION_NOT_INITIALIZED},
        {"C_Logout", "CKR_SESSION_CLOSED", CKR_SESSION_CLOSED, nullptr,
         [&] { return f->C_Logout(s); }, CKR_OK},
        // A failed C_CloseSession closes the session all the same.
        {"C_CloseSession", "CKR_SESSION_COUNT", CKR_SESSION_COUNT, nullptr,
         [&] { return f->C_CloseSession(s); }, CKR_SESSION_HANDLE_INVALID},
    };
    // Builds one switch per case, each with "armed": false, so none fires until Control arms it.
    // The first entry reads "C_GetMechanismList": {"rv": "CKR_DEVICE_MEMORY", "times": 1, "armed":
    // false}.
    std::string switches;
    for (const auto &c : cases)
        switches += std::string(switches.empty() ? "" : ", ") + "\"" + c.function
                    + "\": {\"rv\": \"" + c.rvName + "\", \"times\": 1, \"armed\": false}";
    StartDerived("token-ilsa", "{\"token.failures\": {" + switches + "}}");
    f = p11->get();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        // Setup runs before arming, so its own calls never meet the switch.
        if (c.before)
            c.before();
        // An ASSERT inside a lambda returns only from that lambda, so fatal failures are checked
        // here.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(card->Control(std::string("arm ") + c.function), R"({"ok": true})");
        EXPECT_EQ(c.call(), c.rv);
        // For example, C_Sign fails with CKR_GENERAL_ERROR once, and its repeat finds no operation
        // running. C_InitPIN's repeat finds no SO logged in. C_WaitForSlotEvent's repeat finds no
        // event, because Events() emptied the queue beforehand.
        EXPECT_EQ(c.call(), c.again);
    }
}

TEST_F(Fixture, InitializeFailsOnceThenWorks)
{
    card = std::make_unique<VirtualCard>(
        DeriveProfile(
            dir, "token-ilsa",
            R"({"token.failures": {"C_Initialize": {"rv": "CKR_GENERAL_ERROR", "times": 1}}})"),
        0);
    // Constructed with false; the test calls C_Initialize itself, so the first call meets the
    // switch and the second succeeds.
    p11 = std::make_unique<Module>(false);
    EXPECT_EQ(p11->get()->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    EXPECT_EQ(p11->get()->C_Initialize(nullptr), CKR_OK);
}

TEST_F(Fixture, DisarmedSwitchesFireOnlyWhileArmed)
{
    StartDerived("token-ilsa", R"({"token.failures": {
        "C_GetTokenInfo": {"rv": "CKR_DEVICE_ERROR", "times": 1, "armed": false},
        "C_OpenSession": {"rv": "CKR_SESSION_COUNT", "armed": false}}})");
    CK_FUNCTION_LIST *f = p11->get();
    CK_TOKEN_INFO info;
    CK_SESSION_HANDLE s = 0;
    // Neither switch is armed yet, so both calls succeed.
    EXPECT_EQ(f->C_GetTokenInfo(slot, &info), CKR_OK);
    ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    f->C_CloseSession(s);

    // Armed: the counted one fires once, counted from now; the other until
    // it is disarmed.
    EXPECT_EQ(card->Control("arm C_GetTokenInfo"), R"({"ok": true})");
    EXPECT_EQ(card->Control("arm C_OpenSession"), R"({"ok": true})");
    EXPECT_EQ(f->C_GetTokenInfo(slot, &info), CKR_DEVICE_ERROR);
    EXPECT_EQ(f->C_GetTokenInfo(slot, &info), CKR_OK);
    // The uncounted switch keeps firing on every call until it is disarmed.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s),
                  CKR_SESSION_COUNT);
    EXPECT_EQ(card->Control("disarm C_OpenSession"), R"({"ok": true})");
    ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    f->C_CloseSession(s);
    // A function the profile has no switch for.
    EXPECT_THROW(card->Control("arm C_Login"), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Events, removal and resets by another application

TEST_F(Fixture, SlotEventsForRemovalAndInsertion)
{
    Start("token-ilsa");
    // A freshly started card leaves no pending event for its slots.
    EXPECT_TRUE(OurEvents().empty());
    CK_SESSION_HANDLE s = p11->Open(slot);
    ASSERT_EQ(p11->Login(s, CKU_USER, "1234"), CKR_OK);
    card->Remove();
    auto events = OurEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), slot), events.end());
    CK_SESSION_INFO info;
    // A session opened before the removal reports the device as removed.
    EXPECT_EQ(p11->get()->C_GetSessionInfo(s, &info), CKR_DEVICE_REMOVED);
    EXPECT_TRUE(OurEvents().empty()); // each event once
    card->Insert();
    events = OurEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), slot), events.end());
    // The new card is not logged in; the old session is gone.
    EXPECT_EQ(p11->get()->C_GetSessionInfo(s, &info), CKR_DEVICE_REMOVED);
    CK_SESSION_HANDLE s2 = p11->Open(slot);
    ASSERT_EQ(p11->get()->C_GetSessionInfo(s2, &info), CKR_OK);
    // The session opened after reinsertion starts logged out, as CKS_RW_PUBLIC_SESSION shows.
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
}

TEST_F(Fixture, BlockingWaitSeesARemoval)
{
    Start("token-ilsa");
    // Pending events are consumed first, so the wait below has to wait for the removal.
    p11->Events();
    std::thread remover([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        card->Control("remove");
    });
    // The call blocks until an event comes (events of other readers are passed over).
    CK_SLOT_ID ev = CK_UNAVAILABLE_INFORMATION;
    // Each call waits for the next event, and events of other readers use up iterations; at most
    // ten calls are made.
    for (int i = 0; i < 10 && ev != slot && ev != slot + 1; ++i)
        ASSERT_EQ(p11->get()->C_WaitForSlotEvent(0, &ev, nullptr), CKR_OK);
    remover.join();
    EXPECT_TRUE(ev == slot || ev == slot + 1);
}

TEST_F(Fixture, ResetAndAppletSelectionByAnotherApplicationAreNoEvents)
{
    Start("token-ilsa");
    CK_SESSION_HANDLE s = p11->Open(slot, CKF_SERIAL_SESSION);
    ASSERT_EQ(p11->Find(s, CKO_CERTIFICATE).size(), 1u);
    p11->Events();
    SCARDCONTEXT ctx;
    // A separate PC/SC context connected in shared mode, acting as another application on the same
    // reader.
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    SCARDHANDLE h;
    DWORD proto;
    ASSERT_EQ(SCardConnect(ctx, kReader0.c_str(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto),
              SCARD_S_SUCCESS);
    const unsigned char selectAia[] = {0x00, 0xA4, 0x04, 0x00, 0x10, 0xF3, 0x71, 0x5C,
                                       0x0A, 0x2E, 0x03, 0x08, 0x00, 0x0E, 0x00, 0x00,
                                       0x01, 0x00, 0x00, 0x00, 0x01, 0x00};
    // For both dispositions: send selectAia in a transaction of its own, check the token, then
    // reconnect with the disposition. Neither step may raise a slot event or end the existing
    // session.
    for (DWORD disposition : {SCARD_RESET_CARD, SCARD_UNPOWER_CARD}) {
        SCOPED_TRACE(disposition);
        ASSERT_EQ(SCardBeginTransaction(h), SCARD_S_SUCCESS);
        // 258 bytes hold the largest short response: 256 data bytes plus the two status bytes.
        unsigned char resp[258];
        DWORD len = sizeof resp;
        // The PCI is chosen from the protocol SCardConnect negotiated.
        ASSERT_EQ(SCardTransmit(h, proto == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1,
                                selectAia, sizeof selectAia, nullptr, resp, &len),
                  SCARD_S_SUCCESS);
        SCardEndTransaction(h, SCARD_LEAVE_CARD);
        CK_TOKEN_INFO info;
        EXPECT_EQ(p11->get()->C_GetTokenInfo(slot, &info), CKR_OK); // applet selected again
        ASSERT_EQ(SCardReconnect(h, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                 disposition, &proto),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(p11->get()->C_GetTokenInfo(slot, &info), CKR_OK);
        EXPECT_EQ(Trim(info.label, 32), "Ilsa Dravek (Authentication)");
        EXPECT_TRUE(OurEvents().empty());
        CK_SESSION_INFO si;
        EXPECT_EQ(p11->get()->C_GetSessionInfo(s, &si), CKR_OK);
    }
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
}

// ---------------------------------------------------------------------------
// A second load in the same process (the engine's) shares the state.

TEST_F(Fixture, SecondLoadSharesTheLogin)
{
    Start("token-ilsa");
    CK_SESSION_HANDLE s = p11->Open(slot);
    ASSERT_EQ(p11->Login(s, CKU_USER, "1234"), CKR_OK);
    // A second handle to the same library path, loaded with RTLD_LOCAL.
    void *second = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(second, nullptr);
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(second, "C_GetFunctionList"));
    CK_FUNCTION_LIST *f2 = nullptr;
    ASSERT_EQ(get(&f2), CKR_OK);
    // The second function list finds the library already initialized.
    EXPECT_EQ(f2->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    CK_SESSION_HANDLE s2;
    ASSERT_EQ(f2->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s2), CKR_OK);
    CK_SESSION_INFO info;
    ASSERT_EQ(f2->C_GetSessionInfo(s2, &info), CKR_OK);
    // A session opened through the second list shows the login made through the first.
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    f2->C_CloseSession(s2);
    // Only the second handle is closed; the fixture's module stays loaded.
    dlclose(second);
}

} // namespace
