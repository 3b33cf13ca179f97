// The "Details" dialog of a certificate page.
#pragma once

#include "CardDesk.h"

struct CertificateDetails;

class MyCertificateDetailsDlg : public CertificateDetailsDlg
{
public:
    // The certificate's DER bytes; fields of parts that cannot be read stay
    // empty.
    MyCertificateDetailsDlg(wxWindow *parent, const unsigned char *der, size_t length);

    // The public key as the dialog shows it: "RSA, 2048 bits",
    // "EC prime256v1, 256 bits".
    static wxString KeyText(const CertificateDetails &details);
};
