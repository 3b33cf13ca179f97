// The status of a certificate as its certification authority's OCSP service
// reports it: where to ask, the request, and the judgement of the answer.
// Everything is read and built by OpenSSL's OCSP and HTTP functions.
#pragma once

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

// What an answer says, once judged.
struct CertificateStatus {
    enum State {
        Good,
        Revoked,
        Unknown,
        // Not signed by the issuer or its delegated OCSP signer, out of date,
        // with another nonce, about another certificate, or not an answer.
        Unverified,
        // The service answered with an OCSP error status (`responseStatus`).
        ServiceError,
    };
    State state = Unverified;
    // Revoked: when (UTC), and the CRL reason code (-1 when none is given).
    time_t revokedAt = 0;
    int reason = -1;
    // ServiceError: OCSP's response status (1 malformedRequest, ...).
    int responseStatus = 0;
};

// The bytes of the nonce a request carries.
constexpr size_t kStatusNonceSize = 16;

// Judges a DER-encoded OCSP answer about `certificate`, issued by `issuer`,
// to a request that carried `nonce`. The issuer is trusted as it is (the
// caller has verified it): the answer must be signed by it or by a
// certificate it issued for OCSP signing, be current (5 minutes of leeway,
// nextUpdate not passed), and carry `nonce` if it carries one at all; an
// answer without a nonce and without nextUpdate must have been made within
// the last 5 minutes. `now` is the time judged against.
CertificateStatus JudgeStatusAnswer(const unsigned char *der, size_t length, X509 *certificate,
                                    X509 *issuer, const unsigned char *nonce, size_t nonceLength,
                                    time_t now);

// The first OCSP URL of the certificate's Authority Information Access
// extension; empty when there is none.
std::string StatusServiceUrl(X509 *certificate);

// An http URL split by OpenSSL's URL parser: false for any other scheme or
// a URL that does not parse or names no host. The port defaults to 80, the
// path to "/"; an IPv6 address comes without its brackets.
bool SplitHttpUrl(const std::string &url, std::string &host, std::string &port,
                  std::string &path);

// The DER request about `certificate` (by SHA-1 of its issuer's name and
// key) carrying `nonce`; empty on failure.
std::vector<unsigned char> MakeStatusRequest(X509 *certificate, X509 *issuer,
                                             const unsigned char *nonce, size_t nonceLength);

// The English name of a CRL reason code ("key compromise"), or empty for an
// unknown code; the user interface translates it.
const char *RevocationReasonName(int reason);
