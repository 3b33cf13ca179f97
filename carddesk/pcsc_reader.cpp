#include "pcsc_reader.h"

namespace {

constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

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
