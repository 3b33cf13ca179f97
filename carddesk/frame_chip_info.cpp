// The applet and chip information of the card, read with our own APDUs over
// short PC/SC connections beside the PKCS#11 module, and the Parameters page
// that shows it. Each query works inside one card transaction and selects the
// main applet again before it lets the card go, so that the module finds the
// card as it left it.

#include "main_frame.h"

#include "pcsc_handles.h"
#include "text_helpers.h"

#include <wx/log.h>

#include <winscard.h>

#include <algorithm>
#include <cstring>

namespace {

// Select commands with fixed identifiers, sent as they stand. Only their status bytes are read.
const unsigned char kSelectAia[] = {0x00, 0xA4, 0x04, 0x00, 0x10, 0xF3, 0x71, 0x5C,
                                    0x0A, 0x2E, 0x03, 0x08, 0x00, 0x0E, 0x00, 0x00,
                                    0x01, 0x00, 0x00, 0x00, 0x01, 0x00};
const unsigned char kSelectMainApplet[] = {0x00, 0xA4, 0x04, 0x00, 0x10, 0xF3, 0x71, 0x5C,
                                           0x0A, 0x2E, 0x01, 0x08, 0x00, 0x07, 0x00, 0x00,
                                           0xFE, 0x00, 0x00, 0x01, 0x00, 0x00};
const unsigned char kSelectIsd[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00,
                                    0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
// Sent both after selecting the AIA and after selecting the ISD; its answer is parsed differently
// in each case.
const unsigned char kGetDf66[] = {0x00, 0xCA, 0xDF, 0x66, 0x00};

// Capacity of every response buffer. Transmit passes it to SCardTransmit, which replaces it with
// the answer's length.
constexpr DWORD kResponseSize = 256;

struct ChipOsRow {
    unsigned char data[10];
    const char *text;
};
// The first row that IsChipOsResponse accepts names the chip; any other answer leaves "Unknown".
const ChipOsRow kChipOsTable[] = {
    {{0x08, 0x40, 0x22, 0xFF, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00}, "Orvel 8.1"},
    {{0x09, 0x11, 0x21, 0xFF, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00}, "Orvel 8.2"},
};

// Byte runs looked for anywhere in the ATR by Contains.
const unsigned char kOrvelXSignature[] = {0x12, 0x42, 0x8F, 0x54, 0x65, 0x49, 0x44, 0x32};
const unsigned char kContactlessSignature[] = {0x12, 0x42, 0x8F, 0x53, 0x65, 0x49, 0x44, 0x0F};

bool Contains(const unsigned char *data, size_t length, const unsigned char *pattern,
              size_t patternLength)
{
    // True when the pattern occurs as one contiguous run anywhere in data.
    return std::search(data, data + length, pattern, pattern + patternLength) != data + length;
}

wxString Hex(const unsigned char *data, DWORD length)
{
    return wxString::FromUTF8(toHex(data, length).c_str());
}

// One short connection to a reader: context, card, the protocol's PCI and at
// most one transaction; whatever is held is given back, in that reverse
// order, when the connection goes.
class ChipConnection
{
public:
    // Logs its failures; Connected() tells whether a card handle exists.
    explicit ChipConnection(const wxString &reader) : m_reader(reader)
    {
        // The UTF-8 buffer stays alive until Connect, which takes the reader name as a C string.
        const wxScopedCharBuffer name = reader.utf8_str();
        // Each ChipConnection opens its own context, apart from the PKCS#11 module's.
        LONG rv = m_context.Establish(SCARD_SCOPE_USER);
        if (rv != SCARD_S_SUCCESS) {
            wxLogMessage("Failed to establish context for reader \"%s\", error 0x%.8X", reader,
                         static_cast<unsigned>(rv));
            return;
        }
        // Shared mode lets the PKCS#11 module keep its own connection to the same card; either
        // protocol is accepted.
        rv = m_card.Connect(m_context.Get(), name.data(), SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
        if (rv != SCARD_S_SUCCESS) {
            wxLogMessage("Failed to connect to reader \"%s\", error 0x%.8X", reader,
                         static_cast<unsigned>(rv));
            // After a failed connect the context is released at once, so Connected() is false and
            // nothing is held.
            m_context.Release();
        }
    }

    bool Connected() const { return m_card.Held(); }
    SCARDHANDLE Card() const { return m_card.Get(); }
    // Any protocol other than T=0 counts as T=1 here.
    bool IsT1() const { return m_card.Protocol() != SCARD_PROTOCOL_T0; }

    // The transaction ends (leaving the card) when the connection goes.
    bool BeginTransaction()
    {
        // At most one transaction per connection; m_transaction ends it when the connection is
        // destroyed.
        const LONG rv = m_transaction.Begin(m_card.Get());
        if (rv != SCARD_S_SUCCESS) {
            wxLogMessage("Failed to begin transaction for reader \"%s\", error 0x%.8X", m_reader,
                         static_cast<unsigned>(rv));
            return false;
        }
        return true;
    }

    LONG Transmit(const unsigned char *command, DWORD length, unsigned char *response,
                  DWORD &responseLength) const
    {
        // Reset to full capacity on each call, because SCardTransmit reads it as the buffer size
        // and overwrites it. After a failure it is set to 0.
        responseLength = kResponseSize;
        const LONG rv = SCardTransmit(m_card.Get(), m_card.Pci(), command, length, nullptr,
                                      response, &responseLength);
        if (rv != SCARD_S_SUCCESS)
            responseLength = 0;
        return rv;
    }

    // Back to the applet of the PKCS#11 module; its answer does not matter.
    void SelectMainApplet() const
    {
        unsigned char response[kResponseSize];
        DWORD length = 0;
        Transmit(kSelectMainApplet, sizeof kSelectMainApplet, response, length);
    }

private:
    wxString m_reader;
    eidkd::PcscContext m_context;
    eidkd::PcscCard m_card;
    eidkd::PcscTransaction m_transaction;
};

} // namespace

void MyCardDeskFrame::GetAIAStatus(const wxString &reader, bool &installed, unsigned short &version,
                                   unsigned char &status)
{
    // The outputs are reset first, so every early return reports not installed, version 0 and
    // status 0.
    installed = false;
    version = 0;
    status = 0;

    ChipConnection connection(reader);
    // Without the transaction no APDU is sent, and the main applet is not selected again.
    if (!connection.Connected() || !connection.BeginTransaction())
        return;

    unsigned char response[kResponseSize];
    DWORD length = 0;
    LONG rv = connection.Transmit(kSelectAia, sizeof kSelectAia, response, length);
    if (rv != SCARD_S_SUCCESS) {
        wxLogMessage("Failed to send select AIA APDU on reader \"%s\", error 0x%.8X", reader,
                     static_cast<unsigned>(rv));
        return;
    }

    // 61 xx (more data waiting) counts as found only on T=1: on T=0 it is the
    // protocol's own GET RESPONSE request.
    const bool present = (length == 2 && response[0] == 0x90 && response[1] == 0x00)
                         || (connection.IsT1() && length >= 1 && response[0] == 0x61);
    if (!present) {
        wxLogMessage("AIA not found on reader \"%s\"", reader);
    } else {
        installed = true;
        rv = connection.Transmit(kGetDf66, sizeof kGetDf66, response, length);
        if (rv != SCARD_S_SUCCESS) {
            wxLogMessage("Failed to send get AIA version APDU on reader \"%s\", error 0x%.8X",
                         reader, static_cast<unsigned>(rv));
        } else {
            wxLogMessage("Get AIA version response : %s", Hex(response, length));
            // Accepted only as exactly 8 bytes: DF 66, a length of 3, two version bytes, the
            // status byte and 90 00. E.g. DF 66 03 01 02 0F 90 00 gives version 0x0102 and status
            // 15.
            if (length == 8 && response[0] == 0xDF && response[1] == 0x66 && response[2] == 0x03
                && response[6] == 0x90 && response[7] == 0x00) {
                version = static_cast<unsigned short>(response[3] * 256 + response[4]);
                status = response[5];
            } else {
                wxLogMessage("Invalid response to get AIA version APDU on reader \"%s\"", reader);
            }
        }
    }
    // Reached on every path after the transaction has begun, whether or not the AIA was found.
    connection.SelectMainApplet();
}

void MyCardDeskFrame::GetChipOsVersion(const wxString &reader, wxString &chipOs)
{
    // "Unknown" remains on every failure that is only logged.
    chipOs = _("Unknown");

    ChipConnection connection(reader);
    if (!connection.Connected())
        return;

    char readerName[256];
    DWORD readerNameLength = sizeof readerName;
    DWORD state = 0, protocol = 0;
    unsigned char atr[64];
    DWORD atrLength = sizeof atr;
    const LONG statusRv = SCardStatus(connection.Card(), readerName, &readerNameLength, &state,
                                      &protocol, atr, &atrLength);
    if (statusRv != SCARD_S_SUCCESS) {
        wxLogMessage("Failed to read ATR for reader \"%s\", error 0x%.8X", reader,
                     static_cast<unsigned>(statusRv));
    } else if (atrLength >= sizeof kOrvelXSignature
               && Contains(atr, atrLength, kOrvelXSignature, sizeof kOrvelXSignature)) {
        chipOs = "Orvel X";
        return;
    } else if (atrLength >= 14 && atr[0] == 0x3B && (atr[1] == 0x8B || atr[1] == 0x8C)
               && Contains(atr, atrLength, kContactlessSignature, sizeof kContactlessSignature)) {
        chipOs = _("Not available in contactless mode");
        return;
    }

    // A failed ATR read still goes on to ask the ISD.
    if (!connection.BeginTransaction())
        return;

    unsigned char response[kResponseSize];
    DWORD length = 0;
    LONG rv = connection.Transmit(kSelectIsd, sizeof kSelectIsd, response, length);
    if (rv != SCARD_S_SUCCESS) {
        wxLogMessage("Failed to send select ISD APDU on reader \"%s\", error 0x%.8X", reader,
                     static_cast<unsigned>(rv));
    } else if (length < 2 || response[length - 2] != 0x90 || response[length - 1] != 0x00) {
        wxLogMessage("Failed to select ISD on reader \"%s\", response %s", reader,
                     Hex(response, length));
    } else {
        rv = connection.Transmit(kGetDf66, sizeof kGetDf66, response, length);
        if (rv != SCARD_S_SUCCESS) {
            wxLogMessage("Failed to send get ISD DF66 APDU on reader \"%s\", error 0x%.8X", reader,
                         static_cast<unsigned>(rv));
        } else {
            wxLogMessage("Get ISD DF66 response : %s", Hex(response, length));
            const ChipOsRow *match = nullptr;
            for (const ChipOsRow &row : kChipOsTable) {
                if (IsChipOsResponse(response, length, row.data, sizeof row.data)) {
                    match = &row;
                    break;
                }
            }
            if (match != nullptr)
                chipOs = match->text;
            else
                wxLogMessage("Unknown Chip/OS version response on reader \"%s\"", reader);
        }
    }
    connection.SelectMainApplet();
}

bool MyCardDeskFrame::IsChipOsResponse(const unsigned char *response, unsigned long responseLength,
                                       const unsigned char *expected, unsigned long expectedLength)
{
    // The answer must be exactly the expected bytes followed by 90 00. For a 10-byte row that
    // means 12 bytes, with 90 and 00 at positions 10 and 11.
    return response != nullptr && responseLength >= 2 && responseLength == expectedLength + 2
           && response[expectedLength] == 0x90 && response[expectedLength + 1] == 0x00
           && std::memcmp(response, expected, expectedLength) == 0;
}

void MyCardDeskFrame::UpdateAiaTab(bool installed, unsigned short version, unsigned char status,
                                   const wxString &chipOs)
{
    // m_aiaNotAvailable overrides everything that was read from the card.
    if (m_aiaNotAvailable) {
        m_aiaInstalled->ChangeValue(_("Not available for this card"));
        m_aiaVersion->ChangeValue(wxEmptyString);
        m_aiaStatus->ChangeValue(wxEmptyString);
        m_chipOsVersion->ChangeValue(_("Not available for this card"));
        return;
    }
    if (installed) {
        m_aiaInstalled->ChangeValue(_("Yes"));
        // High byte before the dot, low byte as two digits: 0x0102 shows as 1.02 and 0x010A as
        // 1.10.
        m_aiaVersion->ChangeValue(wxString::Format("%d.%.2d", version >> 8, version & 0xFF));
        // Statuses 7 and 15 have names; any other status is shown in hex, e.g. 0x03.
        if (status == 7)
            m_aiaStatus->ChangeValue(_("Not personalised"));
        else if (status == 15)
            m_aiaStatus->ChangeValue(_("Personalised"));
        else
            m_aiaStatus->ChangeValue(wxString::Format("0x%.2X", status));
    } else {
        m_aiaInstalled->ChangeValue(_("No"));
        m_aiaVersion->ChangeValue(wxEmptyString);
        m_aiaStatus->ChangeValue(wxEmptyString);
    }
    m_chipOsVersion->ChangeValue(chipOs);
}
