#include "certificate_details_dialog.h"

#include "certificate_details.h"

#include <utility>

namespace {

wxString FromUtf8(const std::string &text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

} // namespace

MyCertificateDetailsDlg::MyCertificateDetailsDlg(wxWindow *parent, const unsigned char *der,
                                                 size_t length)
    : CertificateDetailsDlg(parent)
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
        {m_keyUsageText, orNone(details.keyUsage)},
        {m_extendedKeyUsageText, orNone(details.extendedKeyUsage)},
        {m_policiesText, orNone(details.policies)},
        {m_sha1Text, FromUtf8(details.sha1Fingerprint)},
        {m_sha256Text, FromUtf8(details.sha256Fingerprint)},
    };
    for (const auto &field : fields)
        field.first->ChangeValue(field.second);
    // The first field takes the focus: a screen reader starts with the
    // subject, and Escape or Enter close the dialog from there.
    m_subjectText->SetFocus();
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
