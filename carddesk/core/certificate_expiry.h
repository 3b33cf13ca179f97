// How soon a certificate expires, for the notice under its validity.
#pragma once

#include <openssl/asn1.h>

#include <ctime>

struct CertificateExpiry {
    enum State {
        // More than the threshold left, or the date cannot be read.
        Distant,
        // Valid, and `days` (0 to the threshold) left.
        Soon,
        // notAfter lies before now.
        Expired,
    };
    State state = Distant;
    // Whole days (of 24 hours, in UTC) from now to notAfter: 0 when less
    // than a day is left.
    long days = 0;
};

// The notice days when the system settings give none.
constexpr long kDefaultExpiryNoticeDays = 60;

// Judges a certificate's notAfter at `now` against `thresholdDays`: Soon
// when it expires within that many days (the last day included).
CertificateExpiry JudgeExpiry(const ASN1_TIME *notAfter, time_t now, long thresholdDays);
