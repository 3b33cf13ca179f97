/*
 * Wraps one PC/SC reader connection held in m_hCard and m_hContext. connect and transmit create or
 * reuse it, and disconnect and the destructor release it. beginTransaction hands the connection
 * and SCardBeginTransaction to a detached thread through a shared PendingBegin and waits on its
 * condition variable for up to the bound. It then either adopts the thread's handles, or on
 * timeout marks the record abandoned so that the thread releases them itself. The shared_ptr keeps
 * the record alive for whichever side finishes last.
 */
#include "pcsc_reader.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

// Both protocols are offered; the one negotiated is stored and later picks transmit's protocol
// header.
constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// A transaction's start under way, shared by the thread that makes it and the
// caller that waits for it.
struct PendingBegin {
    std::mutex mutex;
    std::condition_variable finishedCv;
    bool finished = false;
    bool abandoned = false; // the caller stopped waiting: the thread cleans up
    LONG rv = SCARD_S_SUCCESS;
    bool connectFirst = false; // no card handle yet: the thread connects
    std::string readerName;
    DWORD scope = SCARD_SCOPE_USER;
    SCARDHANDLE card = 0;
    SCARDCONTEXT context = 0;
    DWORD protocol = 0;
};

// Works on local copies so that the blocking calls run without the mutex, and publishes all
// results under the lock in one step.
void MakeBegin(const std::shared_ptr<PendingBegin> &pending)
{
    LONG rv = SCARD_S_SUCCESS;
    SCARDCONTEXT context = pending->context;
    SCARDHANDLE card = pending->card;
    DWORD protocol = pending->protocol;
    if (pending->connectFirst) {
        // pcscd holds a connection back while another program's transaction
        // lasts, so connecting is part of the wait.
        rv = SCardEstablishContext(pending->scope, nullptr, nullptr, &context);
        if (rv != SCARD_S_SUCCESS) {
            context = 0;
        } else {
            rv = SCardConnect(context, pending->readerName.c_str(), SCARD_SHARE_SHARED, kProtocols,
                              &card, &protocol);
            if (rv != SCARD_S_SUCCESS) {
                SCardReleaseContext(context);
                context = 0;
                card = 0;
                protocol = 0;
            }
        }
    }
    // With connectFirst false, rv is still success here, so the transaction is tried on the
    // reader's existing handle.
    if (rv == SCARD_S_SUCCESS)
        rv = SCardBeginTransaction(card);

    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->finished = true;
    pending->rv = rv;
    pending->card = card;
    pending->context = context;
    pending->protocol = protocol;
    // abandoned is read under the same lock the caller set it under, so exactly one side owns the
    // handles: the caller takes them once finished is set, or this thread releases them here.
    if (pending->abandoned) {
        // Nobody takes the transaction any more: the card goes back to the
        // other programs and the connection is let go.
        if (rv == SCARD_S_SUCCESS)
            SCardEndTransaction(card, SCARD_LEAVE_CARD);
        if (card != 0)
            SCardDisconnect(card, SCARD_LEAVE_CARD);
        if (context != 0)
            SCardReleaseContext(context);
    }
    pending->finishedCv.notify_all();
}

} // namespace

CPcscReader::CPcscReader(const std::string &readerName, DWORD scope)
    : m_readerName(readerName),
      m_dwScope(scope)
{
}

CPcscReader::~CPcscReader()
{
    disconnect();
}

LONG CPcscReader::connect()
{
    // An existing handle is reconnected in place; the context is kept as it is.
    if (m_hCard != 0)
        return SCardReconnect(m_hCard, SCARD_SHARE_SHARED, kProtocols, SCARD_LEAVE_CARD,
                              &m_dwActiveProtocol);

    // A context left from an earlier failure would leak: start afresh.
    if (m_hContext != 0) {
        SCardReleaseContext(m_hContext);
        m_hContext = 0;
    }
    LONG rv = SCardEstablishContext(m_dwScope, nullptr, nullptr, &m_hContext);
    if (rv != SCARD_S_SUCCESS) {
        m_hContext = 0;
        return rv;
    }
    rv = SCardConnect(m_hContext, m_readerName.c_str(), SCARD_SHARE_SHARED, kProtocols, &m_hCard,
                      &m_dwActiveProtocol);
    if (rv != SCARD_S_SUCCESS) {
        SCardReleaseContext(m_hContext);
        m_hContext = 0;
        m_hCard = 0;
        m_dwActiveProtocol = 0;
        return rv;
    }
    return SCARD_S_SUCCESS;
}

LONG CPcscReader::transmit(const unsigned char *command, DWORD commandLength,
                           unsigned char *response, DWORD *responseLength)
{
    // Lazy connection: the first transmit on a fresh reader connects, and a failed connect returns
    // its code without sending.
    if (m_hCard == 0) {
        const LONG rv = connect();
        if (rv != SCARD_S_SUCCESS)
            return rv;
    }
    const SCARD_IO_REQUEST *pci =
        m_dwActiveProtocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    return SCardTransmit(m_hCard, pci, command, commandLength, nullptr, response, responseLength);
}

void CPcscReader::disconnect()
{
    if (m_hCard != 0) {
        SCardDisconnect(m_hCard, SCARD_LEAVE_CARD);
        m_hCard = 0;
    }
    if (m_hContext != 0) {
        SCardReleaseContext(m_hContext);
        m_hContext = 0;
    }
    m_dwActiveProtocol = 0;
}

LONG CPcscReader::beginTransaction(std::chrono::milliseconds bound, bool *timedOut)
{
    *timedOut = false;
    auto pending = std::make_shared<PendingBegin>();
    // A reader that already has a handle only begins the transaction on it. The handles are copied
    // into the record so that the thread never touches this object.
    pending->connectFirst = m_hCard == 0;
    pending->readerName = m_readerName;
    pending->scope = m_dwScope;
    if (pending->connectFirst) {
        // A context left from an earlier failure would leak: start afresh.
        if (m_hContext != 0) {
            SCardReleaseContext(m_hContext);
            m_hContext = 0;
        }
    } else {
        pending->card = m_hCard;
        pending->context = m_hContext;
        pending->protocol = m_dwActiveProtocol;
    }
    try {
        // The detached thread may outlive this call and the reader itself, which is why it sees
        // only the shared record.
        std::thread(MakeBegin, pending).detach();
    } catch (const std::system_error &) {
        // No handle exists yet in this case, and any stale context was released above, so the
        // reader is left unconnected.
        return SCARD_E_NO_MEMORY;
    }
    std::unique_lock<std::mutex> lock(pending->mutex);
    // The predicate covers a thread that finished before the wait started and spurious wakeups.
    if (!pending->finishedCv.wait_for(lock, bound, [&pending] { return pending->finished; })) {
        pending->abandoned = true;
        // Cleared without being released, because the thread still uses these handles. With
        // connectFirst false they were the reader's own, and they now belong to the thread too.
        m_hCard = 0;
        m_hContext = 0;
        m_dwActiveProtocol = 0;
        *timedOut = true;
        return SCARD_E_TIMEOUT;
    }
    // After a failed connect MakeBegin has zeroed the handles, so the reader is left unconnected.
    // A failed SCardBeginTransaction after a good connect keeps the connection.
    m_hCard = pending->card;
    m_hContext = pending->context;
    m_dwActiveProtocol = pending->protocol;
    return pending->rv;
}
