// The owners of PC/SC and PKCS#11 handles: each gives its handle back on
// every way out of its scope. The PC/SC owners work against the testbed's
// pcscd and a virtual card; the PKCS#11 owners against a function list that
// records the calls it receives.

#include "card_fixture.h"

#include "pcsc_handles.h"
#include "pkcs11_handles.h"

#include <gtest/gtest.h>

#include <winscard.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests that the PC/SC owners (context, connection, transaction) and the PKCS#11 owners (session,
// object search) give their handles back when their scope is left, including by an exception. They
// also check that these owners keep nothing after a failed start or a release. The PC/SC tests
// watch the effect from a second client: its command waits on a detached thread while the owned
// transaction is open, and handles saved from the owners are refused afterwards. The PKCS#11 tests
// put plain functions into a CK_FUNCTION_LIST that append each call to the Recorder behind
// g_recorder, so the expected lists fix both which calls are made and their order.
const unsigned char kSelectMainApplet[] = {0x00, 0xA4, 0x04, 0x00, 0x10, 0xF3, 0x71, 0x5C,
                                           0x0A, 0x2E, 0x01, 0x08, 0x00, 0x07, 0x00, 0x00,
                                           0xFE, 0x00, 0x00, 0x01, 0x00, 0x00};

// Sends the fixed command once and returns only the PC/SC status; the response bytes are
// discarded, and length goes in as the buffer size and comes back as the reply size.
LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST *pci)
{
    unsigned char response[258];
    DWORD length = sizeof response;
    return SCardTransmit(card, pci, kSelectMainApplet, sizeof kSelectMainApplet, nullptr, response,
                         &length);
}

LONG Transmit(const eidkd::PcscCard &card)
{
    return Transmit(card.Get(), card.Pci());
}

// A command of another client, sent on a thread of its own: PC/SC holds it
// back while a transaction of someone else is open.
class WaitingCommand
{
public:
    // The thread captures the shared state, the raw handle and the protocol pointer by value, so
    // it can outlive this object; being detached, nothing joins it, and its own copy of the
    // shared_ptr keeps the state alive until it finishes.
    explicit WaitingCommand(const eidkd::PcscCard &card) : m_state(std::make_shared<State>())
    {
        std::shared_ptr<State> state = m_state;
        const SCARDHANDLE handle = card.Get();
        const SCARD_IO_REQUEST *pci = card.Pci();
        std::thread([state, handle, pci] {
            state->result = Transmit(handle, pci);
            state->done = true;
        }).detach();
    }

    // Whether it was answered within the time given.
    bool AnsweredWithin(std::chrono::milliseconds time) const
    {
        // Polls every 10 ms until the command is done or the deadline passes; done is read once
        // more after the loop, so an answer that comes at the deadline still counts.
        const auto end = std::chrono::steady_clock::now() + time;
        while (!m_state->done && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_state->done;
    }
    LONG Result() const { return m_state->result; }

private:
    struct State {
        // done is stored after result, both with sequentially consistent atomics, so a reader that
        // sees done as true also sees the final result.
        std::atomic<bool> done {false};
        std::atomic<LONG> result {0};
    };
    std::shared_ptr<State> m_state;
};

TEST(PcscHandles, GivenBackOnLeavingTheScope)
{
    VirtualCard virtualCard(kLongReader01, Profile("contact"));
    ASSERT_TRUE(virtualCard.Ready());
    const char *reader = kLongReader01.name;

    // A second client of the same card, to see the first one's handles.
    eidkd::PcscContext otherContext;
    ASSERT_EQ(otherContext.Establish(SCARD_SCOPE_USER), SCARD_S_SUCCESS);
    eidkd::PcscCard other;
    ASSERT_EQ(other.Connect(otherContext.Get(), reader, SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1),
              SCARD_S_SUCCESS);

    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    // Declared outside the try, so the waiting command outlives the scope that is left and its
    // answer can be checked afterwards.
    std::unique_ptr<WaitingCommand> waiting;
    try {
        eidkd::PcscContext owner;
        ASSERT_EQ(owner.Establish(SCARD_SCOPE_USER), SCARD_S_SUCCESS);
        context = owner.Get();
        eidkd::PcscCard connection;
        ASSERT_EQ(connection.Connect(context, reader, SCARD_SHARE_SHARED,
                                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1),
                  SCARD_S_SUCCESS);
        card = connection.Get();
        eidkd::PcscTransaction transaction;
        ASSERT_EQ(transaction.Begin(card), SCARD_S_SUCCESS);
        // The card is ours until the transaction ends.
        EXPECT_EQ(Transmit(connection), SCARD_S_SUCCESS);
        waiting = std::make_unique<WaitingCommand>(other);
        // No answer within 300 ms shows that the open transaction holds back the second client.
        EXPECT_FALSE(waiting->AnsweredWithin(std::chrono::milliseconds(300)));
        throw std::runtime_error("leaving early");
    } catch (const std::runtime_error &) {
    }
    ASSERT_TRUE(waiting);
    // An answer within 5 s shows that leaving the scope ended the transaction, which the
    // transaction owner's destructor does before the connection and context are destroyed.
    ASSERT_TRUE(waiting->AnsweredWithin(std::chrono::seconds(5)));
    EXPECT_EQ(waiting->Result(), SCARD_S_SUCCESS);
    DWORD state = 0, protocol = 0, atrLength = 0;
    // Uses the raw handles saved while their owners lived; PC/SC refuses both, which shows that
    // the owners disconnected and released them.
    EXPECT_EQ(SCardStatus(card, nullptr, nullptr, &state, &protocol, nullptr, &atrLength),
              SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardIsValidContext(context), SCARD_E_INVALID_HANDLE);

    // A failed connection holds nothing and gives nothing back.
    eidkd::PcscCard none;
    EXPECT_NE(none.Connect(otherContext.Get(), "No Such Reader", SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1),
              SCARD_S_SUCCESS);
    EXPECT_FALSE(none.Held());
    // Disconnect on an owner that holds nothing returns success and makes no call that could fail.
    EXPECT_EQ(none.Disconnect(), SCARD_S_SUCCESS);
}

TEST(PcscHandles, TheCardIsLeftAsTheOwnerSays)
{
    VirtualCard virtualCard(kLongReader01, Profile("contact"));
    ASSERT_TRUE(virtualCard.Ready());
    eidkd::PcscContext context;
    ASSERT_EQ(context.Establish(SCARD_SCOPE_USER), SCARD_S_SUCCESS);
    eidkd::PcscCard other;
    ASSERT_EQ(other.Connect(context.Get(), kLongReader01.name, SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1),
              SCARD_S_SUCCESS);

    // Left as it is by default; reset when asked for: the other client
    // hears of the reset.
    for (const DWORD disposition : {DWORD(SCARD_LEAVE_CARD), DWORD(SCARD_RESET_CARD)}) {
        {
            eidkd::PcscCard card;
            ASSERT_EQ(card.Connect(context.Get(), kLongReader01.name, SCARD_SHARE_SHARED,
                                   SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1),
                      SCARD_S_SUCCESS);
            // Sets a disposition only for the reset pass, so the leave pass tests the owner's
            // default.
            if (disposition != SCARD_LEAVE_CARD)
                card.SetDisposition(disposition);
        }
        // The owner's scope has ended: after a reset, the other client's next command returns
        // SCARD_W_RESET_CARD; after leave, it succeeds.
        EXPECT_EQ(Transmit(other),
                  disposition == SCARD_RESET_CARD ? SCARD_W_RESET_CARD : SCARD_S_SUCCESS)
            << disposition;
        if (disposition == SCARD_RESET_CARD) {
            DWORD protocol = 0;
            // Reconnecting acknowledges the reset, so the other handle can be used again.
            EXPECT_EQ(SCardReconnect(other.Get(), SCARD_SHARE_SHARED,
                                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                                     &protocol),
                      SCARD_S_SUCCESS);
        }
    }
}

// A function list that records the session and search calls.
struct Recorder {
    std::vector<std::string> calls;
    CK_RV openResult = CKR_OK;
    CK_RV findInitResult = CKR_OK;
};
// A global, because the PKCS#11 entry points are plain C functions with no user data; SetUp points
// it at the fixture's recorder and TearDown clears it.
Recorder *g_recorder;

CK_RV RecordOpenSession(CK_SLOT_ID slot, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY,
                        CK_SESSION_HANDLE_PTR session)
{
    g_recorder->calls.push_back("C_OpenSession " + std::to_string(slot));
    if (g_recorder->openResult == CKR_OK)
        *session = 40 + slot;
    return g_recorder->openResult;
}

CK_RV RecordCloseSession(CK_SESSION_HANDLE session)
{
    g_recorder->calls.push_back("C_CloseSession " + std::to_string(session));
    return CKR_OK;
}

CK_RV RecordFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR, CK_ULONG)
{
    g_recorder->calls.push_back("C_FindObjectsInit " + std::to_string(session));
    return g_recorder->findInitResult;
}

CK_RV RecordFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR, CK_ULONG,
                        CK_ULONG_PTR count)
{
    g_recorder->calls.push_back("C_FindObjects " + std::to_string(session));
    *count = 0;
    return CKR_OK;
}

CK_RV RecordFindObjectsFinal(CK_SESSION_HANDLE session)
{
    g_recorder->calls.push_back("C_FindObjectsFinal " + std::to_string(session));
    return CKR_OK;
}

class Pkcs11Handles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_recorder = &m_recorder;
        m_functions.C_OpenSession = RecordOpenSession;
        m_functions.C_CloseSession = RecordCloseSession;
        m_functions.C_FindObjectsInit = RecordFindObjectsInit;
        m_functions.C_FindObjects = RecordFindObjects;
        m_functions.C_FindObjectsFinal = RecordFindObjectsFinal;
    }
    void TearDown() override { g_recorder = nullptr; }

    Recorder m_recorder;
    // Value-initialized, so every entry point that SetUp does not set is null.
    CK_FUNCTION_LIST m_functions {};
};

using Calls = std::vector<std::string>;

TEST_F(Pkcs11Handles, SessionAndSearchEndOnEveryPath)
{
    try {
        eidkd::Pkcs11Session session(&m_functions);
        ASSERT_EQ(session.Open(2, CKF_SERIAL_SESSION), CKR_OK);
        eidkd::Pkcs11ObjectSearch search(&m_functions, session.Get());
        CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
        CK_ATTRIBUTE attribute = {CKA_CLASS, &certificate, sizeof certificate};
        ASSERT_EQ(search.Begin(&attribute, 1), CKR_OK);
        CK_OBJECT_HANDLE object = 0;
        // Starts at 9, so the check below proves that Next wrote the count.
        CK_ULONG found = 9;
        EXPECT_EQ(search.Next(&object, 1, found), CKR_OK);
        EXPECT_EQ(found, 0u);
        throw std::runtime_error("leaving early");
    } catch (const std::runtime_error &) {
    }
    // C_FindObjectsFinal comes before C_CloseSession because the search was declared after the
    // session and is destroyed first.
    EXPECT_EQ(m_recorder.calls,
              (Calls {"C_OpenSession 2", "C_FindObjectsInit 42", "C_FindObjects 42",
                      "C_FindObjectsFinal 42", "C_CloseSession 42"}));
}

TEST_F(Pkcs11Handles, NothingToEndAfterAFailureOrARelease)
{
    const struct {
        const char *what;
        CK_RV openResult, findInitResult;
        bool release;
        Calls calls;
    } cases[] = {
        {"session not opened", CKR_SLOT_ID_INVALID, CKR_OK, false, {"C_OpenSession 3"}},
        {"search not begun",
         CKR_OK,
         CKR_OPERATION_ACTIVE,
         false,
         {"C_OpenSession 3", "C_FindObjectsInit 43", "C_CloseSession 43"}},
        {"session released",
         CKR_OK,
         CKR_OK,
         true,
         {"C_OpenSession 3", "C_FindObjectsInit 43", "C_FindObjectsFinal 43"}},
    };
    for (const auto &c : cases) {
        // A fresh recorder for each case, so every expected list starts empty.
        m_recorder = Recorder();
        m_recorder.openResult = c.openResult;
        m_recorder.findInitResult = c.findInitResult;
        CK_SESSION_HANDLE released = 0;
        {
            eidkd::Pkcs11Session session(&m_functions);
            // In the first case Open fails, so no search is made and the session has nothing to
            // close.
            if (session.Open(3, CKF_SERIAL_SESSION) == CKR_OK) {
                eidkd::Pkcs11ObjectSearch search(&m_functions, session.Get());
                // A failed Begin must leave the search inactive, so its destructor does not call
                // C_FindObjectsFinal.
                const bool begun = search.Begin(nullptr, 0) == CKR_OK;
                EXPECT_EQ(begun, search.Active()) << c.what;
            }
            // The search has already ended with its block; Release then hands the session handle
            // out, so the destructor makes no C_CloseSession call.
            if (c.release)
                released = session.Release();
        }
        EXPECT_EQ(m_recorder.calls, c.calls) << c.what;
        // A released handle is 43, which is 40 plus slot 3; without a release, released stays 0.
        EXPECT_EQ(released, c.release ? 43u : 0u) << c.what;
    }
}

} // namespace
