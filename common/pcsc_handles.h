// Owners of PC/SC handles: a context, a card handle and a transaction, each
// given back on every path out of the scope that holds it.
#pragma once

#include <winscard.h>

#include <utility>

namespace eidkd {

// A PC/SC context, released by the destructor.
class PcscContext
{
public:
    PcscContext() = default;
    ~PcscContext() { Release(); }

    PcscContext(PcscContext &&other) noexcept
        : m_context(other.m_context),
          m_held(std::exchange(other.m_held, false))
    {
    }
    PcscContext &operator=(PcscContext &&other) noexcept
    {
        if (this != &other) {
            Release();
            m_context = other.m_context;
            m_held = std::exchange(other.m_held, false);
        }
        return *this;
    }
    PcscContext(const PcscContext &) = delete;
    PcscContext &operator=(const PcscContext &) = delete;

    // SCardEstablishContext; a context held before is released first.
    LONG Establish(DWORD scope)
    {
        Release();
        SCARDCONTEXT context = 0;
        const LONG rv = SCardEstablishContext(scope, nullptr, nullptr, &context);
        if (rv == SCARD_S_SUCCESS) {
            m_context = context;
            m_held = true;
        }
        return rv;
    }

    void Release()
    {
        if (m_held) {
            SCardReleaseContext(m_context);
            m_held = false;
        }
    }

    bool Held() const { return m_held; }
    SCARDCONTEXT Get() const { return m_context; }

private:
    SCARDCONTEXT m_context = 0;
    bool m_held = false;
};

// A connection to the card in a reader, disconnected by the destructor with
// the disposition given (SCARD_LEAVE_CARD unless changed).
class PcscCard
{
public:
    PcscCard() = default;
    ~PcscCard() { Disconnect(m_disposition); }

    PcscCard(PcscCard &&other) noexcept
        : m_card(other.m_card),
          m_protocol(other.m_protocol),
          m_disposition(other.m_disposition),
          m_held(std::exchange(other.m_held, false))
    {
    }
    PcscCard &operator=(PcscCard &&other) noexcept
    {
        if (this != &other) {
            Disconnect(m_disposition);
            m_card = other.m_card;
            m_protocol = other.m_protocol;
            m_disposition = other.m_disposition;
            m_held = std::exchange(other.m_held, false);
        }
        return *this;
    }
    PcscCard(const PcscCard &) = delete;
    PcscCard &operator=(const PcscCard &) = delete;

    // SCardConnect; a card held before is disconnected first.
    LONG Connect(SCARDCONTEXT context, const char *reader, DWORD shareMode,
                 DWORD preferredProtocols)
    {
        Disconnect(m_disposition);
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        const LONG rv =
            SCardConnect(context, reader, shareMode, preferredProtocols, &card, &protocol);
        if (rv == SCARD_S_SUCCESS) {
            m_card = card;
            m_protocol = protocol;
            m_held = true;
        }
        return rv;
    }

    // What the destructor does with the card.
    void SetDisposition(DWORD disposition) { m_disposition = disposition; }

    // SCardDisconnect now; SCARD_S_SUCCESS when nothing was held.
    LONG Disconnect(DWORD disposition = SCARD_LEAVE_CARD)
    {
        if (!m_held)
            return SCARD_S_SUCCESS;
        m_held = false;
        return SCardDisconnect(m_card, disposition);
    }

    bool Held() const { return m_held; }
    SCARDHANDLE Get() const { return m_card; }
    // The protocol negotiated by Connect.
    DWORD Protocol() const { return m_protocol; }
    // The protocol control information for SCardTransmit.
    const SCARD_IO_REQUEST *Pci() const
    {
        return m_protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    }

private:
    SCARDHANDLE m_card = 0;
    DWORD m_protocol = 0;
    DWORD m_disposition = SCARD_LEAVE_CARD;
    bool m_held = false;
};

// A card transaction, ended by the destructor with the disposition given
// (SCARD_LEAVE_CARD unless changed). The card handle must outlive it.
class PcscTransaction
{
public:
    PcscTransaction() = default;
    ~PcscTransaction() { End(m_disposition); }

    PcscTransaction(const PcscTransaction &) = delete;
    PcscTransaction &operator=(const PcscTransaction &) = delete;

    // SCardBeginTransaction; a transaction held before is ended first.
    LONG Begin(SCARDHANDLE card)
    {
        End(m_disposition);
        const LONG rv = SCardBeginTransaction(card);
        if (rv == SCARD_S_SUCCESS) {
            m_card = card;
            m_held = true;
        }
        return rv;
    }

    void SetDisposition(DWORD disposition) { m_disposition = disposition; }

    // SCardEndTransaction now; SCARD_S_SUCCESS when none was held.
    LONG End(DWORD disposition = SCARD_LEAVE_CARD)
    {
        if (!m_held)
            return SCARD_S_SUCCESS;
        m_held = false;
        return SCardEndTransaction(m_card, disposition);
    }

    bool Held() const { return m_held; }

private:
    SCARDHANDLE m_card = 0;
    DWORD m_disposition = SCARD_LEAVE_CARD;
    bool m_held = false;
};

} // namespace eidkd
