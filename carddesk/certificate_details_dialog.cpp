#include "certificate_details_dialog.h"

#include "certificate_details.h"

#include <string>
#include <utility>
#include <vector>

namespace {

wxString FromUtf8(const std::string &text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

// The names of the key usage bits and of the common extended key usage
// purposes (those of DescribeCertificate), for the catalogue.
[[maybe_unused]] const char *const kUsageNames[] = {
    wxTRANSLATE("Digital Signature"),
    wxTRANSLATE("Non Repudiation"),
    wxTRANSLATE("Key Encipherment"),
    wxTRANSLATE("Data Encipherment"),
    wxTRANSLATE("Key Agreement"),
    wxTRANSLATE("Certificate Sign"),
    wxTRANSLATE("CRL Sign"),
    wxTRANSLATE("Encipher Only"),
    wxTRANSLATE("Decipher Only"),
    wxTRANSLATE("TLS Web Server Authentication"),
    wxTRANSLATE("TLS Web Client Authentication"),
    wxTRANSLATE("Code Signing"),
    wxTRANSLATE("E-mail Protection"),
    wxTRANSLATE("Time Stamping"),
    wxTRANSLATE("OCSP Signing"),
    wxTRANSLATE("Microsoft Smartcard Login"),
    wxTRANSLATE("Any Extended Key Usage"),
};

// The names in the user's language, separated by commas; an OID the
// catalogue does not know keeps OpenSSL's text.
wxString TranslatedList(const std::vector<std::string> &names)
{
    wxString list;
    for (const std::string &name : names) {
        if (!list.empty())
            list += ", ";
        list += wxGetTranslation(FromUtf8(name));
    }
    return list;
}

} // namespace

MyCertificateDetailsDlg::MyCertificateDetailsDlg(wxWindow *parent, const unsigned char *der,
                                                 size_t length, StatusCheck check)
    : CertificateDetailsDlg(parent),
      m_check(std::move(check))
{
    CertificateDetails details;
    DescribeCertificate(der, static_cast<long>(length), details);
    const wxString none = _("(none)");
    auto orNone = [&](const std::string &text) { return text.empty() ? none : FromUtf8(text); };
    const std::pair<wxTextCtrl *, wxString> fields[] = {
        {m_subjectText, FromUtf8(details.subject)},
        {m_issuerText, FromUtf8(details.issuer)},
        {m_serialText, FromUtf8(details.serialNumber)},
        {m_validFromText, FromUtf8(details.notBefore)},
        {m_validToText, FromUtf8(details.notAfter)},
        {m_keyText, KeyText(details)},
        {m_keyUsageText, details.keyUsageNames.empty() ? orNone(details.keyUsage)
                                                        : TranslatedList(details.keyUsageNames)},
        {m_extendedKeyUsageText, details.extendedKeyUsageNames.empty()
                                     ? orNone(details.extendedKeyUsage)
                                     : TranslatedList(details.extendedKeyUsageNames)},
        {m_policiesText, orNone(details.policies)},
        {m_sha1Text, FromUtf8(details.sha1Fingerprint)},
        {m_sha256Text, FromUtf8(details.sha256Fingerprint)},
    };
    for (const auto &field : fields)
        field.first->ChangeValue(field.second);
    // The first field takes the focus: a screen reader starts with the
    // subject, and Escape or Enter close the dialog from there.
    m_subjectText->SetFocus();

    // Nothing is asked before the user presses the button.
    m_checkButton->Enable(static_cast<bool>(m_check));
    m_checkButton->Bind(wxEVT_BUTTON, &MyCertificateDetailsDlg::HandleCheckNow, this);
}

MyCertificateDetailsDlg::~MyCertificateDetailsDlg()
{
    m_checkButton->Unbind(wxEVT_BUTTON, &MyCertificateDetailsDlg::HandleCheckNow, this);
}

void MyCertificateDetailsDlg::HandleCheckNow(wxCommandEvent &)
{
    if (!m_check)
        return;
    // One check at a time; the button comes back for another.
    m_checkButton->Disable();
    m_statusText->ChangeValue(m_check());
    m_checkButton->Enable();
    m_checkButton->SetFocus();
}

wxString MyCertificateDetailsDlg::KeyText(const CertificateDetails &details)
{
    if (details.keyAlgorithm.empty())
        return wxString();
    wxString name = FromUtf8(details.keyAlgorithm);
    if (!details.keyCurve.empty())
        name += " " + FromUtf8(details.keyCurve);
    return wxString::Format(_("%s, %d bits"), name, details.keyBits);
}
