// The "Details" dialog of a certificate page.
#pragma once

#include "CardDesk.h"

#include <functional>

struct CertificateDetails;

class MyCertificateDetailsDlg : public CertificateDetailsDlg
{
public:
    // Asks for the certificate's status; the text of the status row.
    using StatusCheck = std::function<wxString()>;

    // The certificate's DER bytes; fields of parts that cannot be read stay
    // empty. Without `check` the "Check Now" button is disabled.
    MyCertificateDetailsDlg(wxWindow *parent, const unsigned char *der, size_t length,
                            StatusCheck check = nullptr);
    ~MyCertificateDetailsDlg() override;

    // The public key as the dialog shows it: "RSA, 2048 bits",
    // "EC prime256v1, 256 bits".
    static wxString KeyText(const CertificateDetails &details);

protected:
    void HandleCheckNow(wxCommandEvent &event);

private:
    StatusCheck m_check;
};
