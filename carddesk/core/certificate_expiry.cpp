/*
 * Turns a certificate's notAfter into a CertificateExpiry, using ASN1_TIME_diff to measure the
 * days and seconds from now. A time that cannot be read stays Distant.
 */
#include "certificate_expiry.h"

#include "openssl_ptr.h"

CertificateExpiry JudgeExpiry(const ASN1_TIME *notAfter, time_t now, long thresholdDays)
{
    CertificateExpiry expiry;
    const eidkd::Asn1TimePtr from(ASN1_TIME_set(nullptr, now));
    int days = 0, seconds = 0;
    if (notAfter == nullptr || !from || ASN1_TIME_diff(&days, &seconds, from.get(), notAfter) != 1)
        return expiry;
    // Both parts of the difference have the same sign, so either being negative means notAfter has
    // passed. Example: 59 days left with a threshold of 60 gives Soon.
    if (days < 0 || seconds < 0) {
        expiry.state = CertificateExpiry::Expired;
        return expiry;
    }
    expiry.days = days;
    if (expiry.days <= thresholdDays)
        expiry.state = CertificateExpiry::Soon;
    return expiry;
}
