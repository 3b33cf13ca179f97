// The card's content: both tokens are read through the PKCS#11 module, the
// owner's certificate of each fills its page, and the applet and chip
// information follows.

#include "main_frame.h"

#include "openssl_ptr.h"
#include "pkcs11_handles.h"
#include "validity_dates.h"

#include <wx/datetime.h>
#include <wx/log.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace {

// The least room asked for each attribute value; a longer value gets its own length plus this
// much, so a 1500-byte certificate is read into 3524 bytes and a 300-byte one into 1024.
constexpr size_t kCertBufferSize = 1024;
// The end of the first token's label that marks it as the signature token; it is compared after
// UTF-8 decoding.
const char kSignatureLabelEnd[] = "(Signature PIN)";

// Dereferences the pointer unchecked, so the module must be loaded before any card is read.
CK_FUNCTION_LIST_PTR Functions(CCryptoki *cryptoki)
{
    return cryptoki->m_functionList;
}

// The certificate objects of a token, in the order the module finds them.
std::vector<CK_OBJECT_HANDLE> FindCertificates(CK_FUNCTION_LIST_PTR functions,
                                               CK_SESSION_HANDLE session)
{
    // Filled one handle per call to Next; a failing Begin yields an empty list, and a failure
    // part-way yields the handles found so far, which callers treat like a token with fewer
    // certificates.
    std::vector<CK_OBJECT_HANDLE> handles;
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_TOKEN, &onToken, sizeof onToken},
    };
    eidkd::Pkcs11ObjectSearch objects(functions, session);
    if (objects.Begin(search, 2) != CKR_OK)
        return handles;
    for (;;) {
        CK_OBJECT_HANDLE handle = 0;
        CK_ULONG count = 0;
        if (objects.Next(&handle, 1, count) != CKR_OK || count == 0)
            break;
        handles.push_back(handle);
    }
    return handles;
}

// Zero and CK_UNAVAILABLE_INFORMATION (the module could not give the value) both mean the
// attribute cannot be used.
bool UsableLength(CK_ULONG length)
{
    return length != 0 && length != CK_UNAVAILABLE_INFORMATION;
}

bool EndsWith(const wxString &text, const char *end)
{
    return text.EndsWith(wxString::FromUTF8(end));
}

} // namespace

// Reads the token in `slot` and the one in `slot + 1`, decides from the first label which holds
// which certificates, fills both pages and then the applet and chip tab. With a first label ending
// in "(Signature PIN)" on slot 3, authentication is read from slot 4 and signature from slot 3.
void MyCardDeskFrame::ParseCardContent(CK_SLOT_ID slot)
{
    CK_FUNCTION_LIST_PTR functions = Functions(m_cryptoki);
    // The issuer of the status check comes from this card or from none.
    m_cardCaCert.SetDataLen(0);

    CK_SLOT_INFO slotInfo;
    CK_RV rv = functions->C_GetSlotInfo(slot, &slotInfo);
    if (rv != CKR_OK) {
        Error(FormatMessage(_("Error %s occured while reading card information"), CK_RVtoName(rv)));
        wxLogMessage("Error %s occured while reading slot %d information", CK_RVtoName(rv),
                     static_cast<int>(slot));
        return;
    }
    const wxString readerName = SlotReaderName(slotInfo);
    wxLogMessage("Reading content of the card on reader \"%s\"", readerName);

    CK_TOKEN_INFO tokenInfo;
    rv = functions->C_GetTokenInfo(slot, &tokenInfo);
    if (rv != CKR_OK) {
        ReportCardReadError(rv, slot);
        return;
    }
    const wxString label = GetCryptokiString(tokenInfo.label, sizeof tokenInfo.label, true);
    wxLogMessage("Token Label = %s", label);
    // A first token labelled as the signature token puts the authentication
    // token into the next slot.
    CK_SLOT_ID authSlot = slot, signSlot = slot + 1;
    if (EndsWith(label, kSignatureLabelEnd)) {
        authSlot = slot + 1;
        signSlot = slot;
    }
    // Known from here on, whatever of the reading fails later: the PIN
    // operations of a page that is shown act on these slots.
    m_authSlot = authSlot;
    m_signSlot = signSlot;

    // False only for a write-protected token whose longest PIN is not 64; that card kind gets the
    // applet tab and no warning for missing certificates, every other token the reverse.
    m_aiaNotAvailable =
        !((tokenInfo.flags & CKF_WRITE_PROTECTED) != 0 && tokenInfo.ulMaxPinLen != 64);

    wxLogMessage("Looking for Authentication certificate(s)");
    eidkd::Pkcs11Session authSession(functions);
    // A serial session without CKF_RW_SESSION: reading objects needs no write access or login.
    rv = authSession.Open(authSlot, CKF_SERIAL_SESSION);
    if (rv != CKR_OK) {
        Error(FormatMessage(_("Error %s occured while opening a session on the smart card"),
                            CK_RVtoName(rv)));
        return;
    }

    // Kept because `handles` is reused for the signature token; the empty-card case below needs
    // both results.
    bool authEmpty = false;
    std::vector<CK_OBJECT_HANDLE> handles = FindCertificates(functions, authSession.Get());
    if (handles.empty()) {
        if (m_aiaNotAvailable) {
            Warning(_("No Authentication certificate found on the card"));
            wxLogMessage("No Authentication certificate found on the card");
        }
        authEmpty = true;
    } else {
        wxLogMessage("Parsing %d certificates found on authentication slot.",
                     static_cast<int>(handles.size()));
        // The first slot, not the authentication slot, is recorded, and only when a user
        // certificate was shown.
        if (ParseCertificates(authSession.Get(), handles, true))
            m_cardSlot = slot;
    }
    // Closed before the signature token is opened, so only the signature session stays open
    // through the applet reading.
    authSession.Close();
    handles.clear();
    wxLogMessage("Looking for Signature certificate");

    // Only logs the second label; a failure skips the line, and the flags read earlier are not
    // used again.
    if (functions->C_GetTokenInfo(signSlot, &tokenInfo) == CKR_OK)
        wxLogMessage("Token Label = %s",
                     GetCryptokiString(tokenInfo.label, sizeof tokenInfo.label, true));
    // Closed last, after the applet and chip information.
    eidkd::Pkcs11Session signSession(functions);
    rv = signSession.Open(signSlot, CKF_SERIAL_SESSION);
    if (rv != CKR_OK) {
        Error(FormatMessage(_("Error \"%s\" occured while opening a session on the smart card"),
                            CK_RVtoName(rv)));
        wxLogMessage("Error \"%s\" occured while opening a session on signature slot",
                     CK_RVtoName(rv));
        // The authentication page is already filled and both slots are known; the applet tab stays
        // as it was.
        return;
    }

    handles = FindCertificates(functions, signSession.Get());
    if (handles.empty()) {
        if (m_aiaNotAvailable) {
            Warning(_("No Signature certificate found on the card"));
            wxLogMessage("No Signature certificate found on the card");
        }
    } else {
        wxLogMessage("Parsing %d certificates found on signature slot.",
                     static_cast<int>(handles.size()));
        if (ParseCertificates(signSession.Get(), handles, false))
            m_cardSlot = slot;
    }

    // The card kind that may come without certificates: both pages empty,
    // the PIN operations available.
    if (handles.empty() && !m_aiaNotAvailable && authEmpty) {
        m_cardInfoPanel->Enable(true);
        m_certNotebook->Enable(true);
        const wxString none;
        UpdateUserPinTab(CERT_TYPE_AUTH, none, none, none, none, none, none, wxMemoryBuffer(),
                         wxMemoryBuffer());
        UpdateUserPinTab(CERT_TYPE_SIGN, none, none, none, none, none, none, wxMemoryBuffer(),
                         wxMemoryBuffer());
        // This card kind counts as read even with no certificate on either token.
        m_cardSlot = slot;
    }
    if (!m_aiaNotAvailable) {
        // Start values for the tab: not installed, version 0, status 0, no chip OS, whatever the
        // reading calls below leave unset.
        bool installed = false;
        unsigned short version = 0;
        unsigned char status = 0;
        wxString chipOs;
        GetAIAStatus(readerName, installed, version, status);
        GetChipOsVersion(readerName, chipOs);
        UpdateAiaTab(installed, version, status, chipOs);
    } else {
        // Other tokens have no applet information: the tab is cleared.
        UpdateAiaTab(false, 0, 0, wxEmptyString);
    }

    m_certNotebook->SetSelection(0);
}

// Reads each object's value and CKA_ID with the usual two calls (lengths first, then data), keeps
// CA certificates as the status-check issuer and shows every other one on the page; with several
// user certificates the last one stays shown. True when at least one was shown.
bool MyCardDeskFrame::ParseCertificates(CK_SESSION_HANDLE session,
                                        const std::vector<CK_OBJECT_HANDLE> &handles,
                                        bool authentication)
{
    CK_FUNCTION_LIST_PTR functions = Functions(m_cryptoki);
    const tCertType type = authentication ? CERT_TYPE_AUTH : CERT_TYPE_SIGN;
    bool shown = false;

    for (CK_OBJECT_HANDLE handle : handles) {
        // Null pointers ask the module only for the lengths.
        CK_ATTRIBUTE attributes[] = {
            {CKA_VALUE, nullptr, 0},
            {CKA_ID, nullptr, 0},
        };
        // Both values read, each failure with its box.
        const auto readable = [this, &attributes](CK_RV rv) {
            if (rv != CKR_OK || !UsableLength(attributes[0].ulValueLen)) {
                Error(_("Failed to read certificate from the card"));
                return false;
            }
            if (!UsableLength(attributes[1].ulValueLen)) {
                Error(_("Failed to read the CKA_ID of certificate from the card"));
                return false;
            }
            return true;
        };
        if (!readable(functions->C_GetAttributeValue(session, handle, attributes, 2)))
            continue;

        wxMemoryBuffer value(kCertBufferSize);
        wxMemoryBuffer id(kCertBufferSize);
        attributes[0].pValue = value.GetWriteBuf(attributes[0].ulValueLen > kCertBufferSize
                                                     ? attributes[0].ulValueLen + kCertBufferSize
                                                     : kCertBufferSize);
        attributes[1].pValue = id.GetWriteBuf(attributes[1].ulValueLen > kCertBufferSize
                                                  ? attributes[1].ulValueLen + kCertBufferSize
                                                  : kCertBufferSize);
        // The second call overwrites each ulValueLen with the length actually written, which
        // becomes the buffer's data length.
        if (!readable(functions->C_GetAttributeValue(session, handle, attributes, 2)))
            continue;
        value.SetDataLen(attributes[0].ulValueLen);
        id.SetDataLen(attributes[1].ulValueLen);

        const unsigned char *der = static_cast<const unsigned char *>(value.GetData());
        // d2i_X509 moves `der` past what it parsed; the certificate is freed at the end of each
        // pass, so nothing keeps `certificate`.
        const eidkd::X509Ptr owned(d2i_X509(nullptr, &der, static_cast<long>(value.GetDataLen())));
        X509 *certificate = owned.get();
        if (certificate == nullptr) {
            Error(_("Invalid certificate found on the card"));
            continue;
        }
        // Any nonzero result of X509_check_ca counts as a CA; with several, the last one found is
        // kept.
        if (X509_check_ca(certificate) != 0) {
            // Kept as the issuer of the status check, not shown.
            wxLogMessage("\tSkipping CA certificate");
            m_cardCaCert = value;
            continue;
        }

        wxString firstName = GetCertDetail(certificate, NID_givenName, false);
        wxString lastName = GetCertDetail(certificate, NID_surname, false);
        // Without given name and surname the subject CN is split at its first space: "Anna Maria
        // Berg" gives "Anna" and "Maria Berg", and a CN without a space becomes the first name
        // alone.
        if (firstName.empty() && lastName.empty()) {
            const wxString commonName = GetCertDetail(certificate, NID_commonName, false);
            firstName = commonName.BeforeFirst(' ');
            lastName = commonName.AfterFirst(' ');
        }
        const wxString personalNumber = GetCertDetail(certificate, NID_serialNumber, false);
        // The issuer's CN, not the subject's.
        const wxString authority = GetCertDetail(certificate, NID_commonName, true);
        wxString validFrom, validTo;
        GetCertValidity(certificate, validFrom, validTo);

        m_cardInfoPanel->Enable(true);
        m_certNotebook->Enable(true);
        UpdateUserPinTab(type, firstName, lastName, personalNumber, authority, validFrom, validTo,
                         value, id);
        shown = true;
    }

    if (shown)
        wxLogMessage("Parsing OK");
    else
        wxLogMessage("Parsing Error : No user certificate found on this token");
    return shown;
}

// Returns the first entry of the NID in the subject or issuer name, printed as UTF-8; a missing
// entry or a failed memory BIO gives an empty string.
wxString MyCardDeskFrame::GetCertDetail(X509 *certificate, int nid, bool issuer)
{
    X509_NAME *name =
        issuer ? X509_get_issuer_name(certificate) : X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return wxString();
    X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, index);
    const eidkd::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return wxString();
    ASN1_STRING_print_ex(bio.get(), X509_NAME_ENTRY_get_data(entry), ASN1_STRFLGS_UTF8_CONVERT);
    // Pieces that end inside a UTF-8 sequence are decoded together.
    std::string utf8;
    char piece[1024];
    int read;
    // BIO_gets stops at a newline or a full piece, so the loop gathers the whole printed value.
    while ((read = BIO_gets(bio.get(), piece, sizeof piece)) > 0)
        utf8.append(piece, static_cast<size_t>(read));
    return wxString::FromUTF8(utf8.c_str());
}

// Turns a broken-down UTC time into the local one in place; if localtime_r fails the time is left
// as UTC. In a zone two hours ahead, 12:00 becomes 14:00.
void GmtTimeToLocal(struct tm &time)
{
    // Through the calendar time, so that the zone's offset and its daylight
    // saving of that very date apply, whichever zone the process uses.
    struct tm utc = time;
    // The input is UTC, which has no daylight saving.
    utc.tm_isdst = 0;
    const time_t seconds = timegm(&utc);
    struct tm local;
    if (localtime_r(&seconds, &local) != nullptr)
        time = local;
}

void MyCardDeskFrame::GetCertValidity(X509 *certificate, wxString &from, wxString &to)
{
    struct tm notBefore {
    }, notAfter {};
    // Either time failing to convert clears both texts, so a page never shows one date alone.
    if (ASN1_TIME_to_tm(X509_get0_notBefore(certificate), &notBefore) != 1
        || ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &notAfter) != 1) {
        from.clear();
        to.clear();
        return;
    }
    // Names where the time locale gives the catalogue's, numbers elsewhere.
    const char *const format = ValidityDateFormat();
    wxString *outputs[] = {&from, &to};
    struct tm *times[] = {&notBefore, &notAfter};
    for (int i = 0; i < 2; ++i) {
        GmtTimeToLocal(*times[i]);
        // wxDateTime reads the struct as local time and Format with Local prints it unshifted.
        const wxDateTime date(*times[i]);
        *outputs[i] = date.Format(format, wxDateTime::Local);
    }
}

// -1 for no certificate or no end time, 1 when the end time has passed, 0 otherwise;
// X509_cmp_current_time returns 0 on error, so an unreadable end time counts as not expired.
int checkExpiration(X509 *certificate)
{
    if (certificate == nullptr)
        return -1;
    const ASN1_TIME *notAfter = X509_get0_notAfter(certificate);
    if (notAfter == nullptr)
        return -1;
    return X509_cmp_current_time(notAfter) < 0 ? 1 : 0;
}

// Fills one page from the certificate's details; a type other than authentication or signature
// changes nothing.
void MyCardDeskFrame::UpdateUserPinTab(tCertType type, const wxString &firstName,
                                       const wxString &lastName, const wxString &personalNumber,
                                       const wxString &authority, const wxString &validFrom,
                                       const wxString &validTo, wxMemoryBuffer certificate,
                                       wxMemoryBuffer certificateId)
{
    CertificatePage *page = nullptr;
    if (type == CERT_TYPE_AUTH)
        page = &m_auth;
    else if (type == CERT_TYPE_SIGN)
        page = &m_sign;
    else
        return;

    const std::pair<wxTextCtrl *, const wxString *> fields[] = {
        {page->firstName, &firstName},           {page->lastName, &lastName},
        {page->personalNumber, &personalNumber}, {page->authority, &authority},
        {page->validFrom, &validFrom},           {page->validTo, &validTo},
    };
    for (const auto &field : fields) {
        field.first->ChangeValue(*field.second);
        // An empty value leaves its field disabled.
        field.first->Enable(!field.second->empty());
    }
    RememberHolder(firstName, lastName, personalNumber);
    // Export and details need certificate bytes; the PIN buttons are enabled whether or not there
    // are any.
    page->exportButton->Enable(certificate.GetDataLen() != 0);
    page->detailsButton->Enable(certificate.GetDataLen() != 0);
    page->changePinButton->Enable(true);
    page->unblockPinButton->Enable(true);
    page->changePukButton->Enable(true);
    page->panel->Enable(true);
    // The PUK change appears only on the card kind without the applet tab.
    page->changePukButton->Show(!m_aiaNotAvailable);
    UpdateExpiryNotice(*page, certificate);

    if (type == CERT_TYPE_AUTH) {
        // An empty buffer, as the certificate-less card passes, clears the page's stored
        // certificate and identifier.
        m_authCert = certificate;
        m_authCertId = certificateId;
    } else {
        m_signCert = certificate;
        m_signCertId = certificateId;
    }
}
