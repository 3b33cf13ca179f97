/*
 * Builds OCSP requests and judges the answers with OpenSSL. MakeStatusRequest and
 * JudgeStatusAnswer both name the certificate by a SHA-1 certificate id built from the certificate
 * and its issuer. The nonce sent in the request must be passed back to the judge, which rebuilds a
 * request carrying it so that OCSP_check_nonce can compare the two. JudgeStatusAnswer checks, in
 * order, the parse, the response status, the nonce, the signature against a store holding only the
 * issuer, and finally the single response and its times. Any failure leaves the result Unverified.
 * StatusServiceUrl and SplitHttpUrl tell where to send the request.
 */
#include "certificate_status.h"

#include "openssl_ptr.h"

#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

// Leeway on the answer's times, and the age of an answer that proves its
// freshness neither by our nonce nor by a nextUpdate.
constexpr long kLeewaySeconds = 300;

// A stack that holds certificates it does not own.
struct CertStackFree {
    // sk_X509_free frees only the stack; the issuer pushed into it stays owned by the caller.
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
using eidkd::OcspBasicPtr;
using eidkd::OcspCertIdPtr;
using eidkd::OcspRequestPtr;
using eidkd::OcspResponsePtr;
using StorePtr = eidkd::X509StorePtr;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

bool ToTime(const ASN1_GENERALIZEDTIME *time, time_t &out)
{
    struct tm broken { };
    if (time == nullptr || ASN1_TIME_to_tm(time, &broken) != 1)
        return false;
    // timegm reads the broken-down time as UTC, which matches what ASN1_TIME_to_tm produces.
    out = timegm(&broken);
    return true;
}

// A request that carries `nonce`, to compare the answer's nonce with by
// OpenSSL's own rule.
OcspRequestPtr NonceRequest(const unsigned char *nonce, size_t nonceLength)
{
    // Any failure returns null, which later makes the answer unusable rather than skipping the
    // nonce check.
    OcspRequestPtr request(OCSP_REQUEST_new());
    if (!request
        || OCSP_request_add1_nonce(request.get(), const_cast<unsigned char *>(nonce),
                                   static_cast<int>(nonceLength))
               != 1)
        return nullptr;
    return request;
}

// OCSP_check_validity against `now` instead of the clock: the answer's
// times shifted by the same amount.
bool CurrentAt(ASN1_GENERALIZEDTIME *thisUpdate, ASN1_GENERALIZEDTIME *nextUpdate, bool fresh,
               time_t now)
{
    // Example with now at 10:00: a thisUpdate of 10:04 passes and one of 10:06 fails. A nextUpdate
    // of 09:56 still passes and one of 09:54 fails. With no nextUpdate and no matching nonce, a
    // thisUpdate of 09:54 fails.
    time_t updated = 0;
    if (!ToTime(thisUpdate, updated) || updated > now + kLeewaySeconds)
        return false;
    if (nextUpdate != nullptr) {
        time_t next = 0;
        if (!ToTime(nextUpdate, next) || next < now - kLeewaySeconds || next < updated)
            return false;
    } else if (!fresh && updated < now - kLeewaySeconds) {
        return false;
    }
    return true;
}

} // namespace

CertificateStatus JudgeStatusAnswer(const unsigned char *der, size_t length, X509 *certificate,
                                    X509 *issuer, const unsigned char *nonce, size_t nonceLength,
                                    time_t now)
{
    CertificateStatus status;
    // Every return pops back to this mark, so errors OpenSSL queues while parsing or verifying do
    // not stay on the thread's error queue.
    ERR_set_mark();
    const unsigned char *cursor = der;
    // The length check keeps the cast to long in range; cursor is a copy because d2i advances it.
    const OcspResponsePtr response(
        der != nullptr && length > 0 && length <= 0x7fffffff
            ? d2i_OCSP_RESPONSE(nullptr, &cursor, static_cast<long>(length))
            : nullptr);
    // Missing input leaves the default state, Unverified.
    if (!response || certificate == nullptr || issuer == nullptr || nonce == nullptr) {
        ERR_pop_to_mark();
        return status;
    }
    const int responseStatus = OCSP_response_status(response.get());
    if (responseStatus != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        status.state = CertificateStatus::ServiceError;
        status.responseStatus = responseStatus;
        ERR_pop_to_mark();
        return status;
    }
    // get1 returns a copy that OcspBasicPtr frees.
    const OcspBasicPtr basic(OCSP_response_get1_basic(response.get()));
    const OcspCertIdPtr id(OCSP_cert_to_id(EVP_sha1(), certificate, issuer));
    const OcspRequestPtr request(NonceRequest(nonce, nonceLength));
    StorePtr store(X509_STORE_new());
    CertStackPtr issuers(sk_X509_new_null());
    // The store holds the issuer as the only trust anchor. The issuers stack gives
    // OCSP_basic_verify the issuer as a possible signer even when the answer does not include it.
    bool usable = basic && id && request && store && issuers
                  && X509_STORE_add_cert(store.get(), issuer) == 1
                  && sk_X509_push(issuers.get(), issuer) > 0;
    // The issuer is the anchor: the signer's chain ends there.
    if (usable) {
        X509_VERIFY_PARAM *param = X509_STORE_get0_param(store.get());
        // PARTIAL_CHAIN lets a chain end at the issuer even though it is not self-signed;
        // USE_CHECK_TIME with set_time checks certificate validity at `now` instead of the system
        // clock.
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_USE_CHECK_TIME);
        X509_VERIFY_PARAM_set_time(param, now);
    }
    // 1: our nonce; -1: none in the answer; anything else refuses it.
    const int nonceCheck = usable ? OCSP_check_nonce(request.get(), basic.get()) : 0;
    // nonceCheck is 0 when nothing before was usable, so this stays false.
    usable = usable && (nonceCheck == 1 || nonceCheck == -1)
             && OCSP_basic_verify(basic.get(), issuers.get(), store.get(), 0) == 1;

    int state = -1, reason = -1;
    ASN1_GENERALIZEDTIME *revokedAt = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
    // Finds the single response whose id matches the certificate. fresh is true only when the
    // answer carried our nonce, and only then may an answer without nextUpdate be older than the
    // leeway.
    usable = usable
             && OCSP_resp_find_status(basic.get(), id.get(), &state, &reason, &revokedAt,
                                      &thisUpdate, &nextUpdate)
                    == 1
             && CurrentAt(thisUpdate, nextUpdate, nonceCheck == 1, now);
    if (usable) {
        switch (state) {
        case V_OCSP_CERTSTATUS_GOOD:
            status.state = CertificateStatus::Good;
            break;
        case V_OCSP_CERTSTATUS_REVOKED:
            // A revoked answer whose revocation time cannot be read is reported as Unverified; the
            // reason is copied either way.
            status.state = ToTime(revokedAt, status.revokedAt) ? CertificateStatus::Revoked
                                                                : CertificateStatus::Unverified;
            status.reason = reason;
            break;
        case V_OCSP_CERTSTATUS_UNKNOWN:
            status.state = CertificateStatus::Unknown;
            break;
        // Any other status value leaves the result Unverified.
        default:
            break;
        }
    }
    ERR_pop_to_mark();
    return status;
}

std::string StatusServiceUrl(X509 *certificate)
{
    std::string url;
    if (certificate == nullptr)
        return url;
    // The returned stack holds copies of the URLs, which X509_email_free releases.
    STACK_OF(OPENSSL_STRING) *urls = X509_get1_ocsp(certificate);
    if (urls != nullptr && sk_OPENSSL_STRING_num(urls) > 0)
        url = sk_OPENSSL_STRING_value(urls, 0);
    X509_email_free(urls);
    return url;
}

bool SplitHttpUrl(const std::string &url, std::string &host, std::string &port, std::string &path)
{
    int tls = 0;
    char *h = nullptr, *p = nullptr, *pathPart = nullptr;
    ERR_set_mark();
    const bool parsed = url.find('\0') == std::string::npos
                        && OSSL_HTTP_parse_url(url.c_str(), &tls, nullptr, &h, &p, nullptr,
                                               &pathPart, nullptr, nullptr)
                               == 1
                        && tls == 0 && url.compare(0, 7, "http://") == 0;
    ERR_pop_to_mark();
    std::string name = parsed ? h : "";
    // An IPv6 address without its brackets, as name lookups take it.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    // The outputs are written only on success and keep their old values otherwise.
    const bool whole = parsed && !name.empty();
    if (whole) {
        host = name;
        port = p;
        path = pathPart;
    }
    OPENSSL_free(h);
    OPENSSL_free(p);
    OPENSSL_free(pathPart);
    return whole;
}

std::vector<unsigned char> MakeStatusRequest(X509 *certificate, X509 *issuer,
                                             const unsigned char *nonce, size_t nonceLength)
{
    std::vector<unsigned char> der;
    OcspRequestPtr request(OCSP_REQUEST_new());
    // An id is made only when both certificates are given; otherwise the result is an empty
    // request.
    OcspCertIdPtr id(certificate != nullptr && issuer != nullptr
                         ? OCSP_cert_to_id(EVP_sha1(), certificate, issuer)
                         : nullptr);
    if (!request || !id || OCSP_request_add0_id(request.get(), id.get()) == nullptr)
        return der;
    // add0 takes ownership of the id only on success, so it is released from the smart pointer
    // after that; on failure OcspCertIdPtr still frees it.
    id.release();
    if (OCSP_request_add1_nonce(request.get(), const_cast<unsigned char *>(nonce),
                                static_cast<int>(nonceLength))
        != 1)
        return der;
    unsigned char *bytes = nullptr;
    // With a null output pointer, i2d allocates the buffer itself; a length of 0 or less leaves
    // der empty.
    const int length = i2d_OCSP_REQUEST(request.get(), &bytes);
    if (length > 0)
        der.assign(bytes, bytes + length);
    OPENSSL_free(bytes);
    return der;
}

const char *RevocationReasonName(int reason)
{
    // Maps OpenSSL's reason constants, including NOSTATUS for an answer that gives no reason; any
    // other code gives an empty text.
    switch (reason) {
    case OCSP_REVOKED_STATUS_NOSTATUS:
        return "no reason given";
    case OCSP_REVOKED_STATUS_UNSPECIFIED:
        return "unspecified";
    case OCSP_REVOKED_STATUS_KEYCOMPROMISE:
        return "key compromise";
    case OCSP_REVOKED_STATUS_CACOMPROMISE:
        return "CA compromise";
    case OCSP_REVOKED_STATUS_AFFILIATIONCHANGED:
        return "affiliation changed";
    case OCSP_REVOKED_STATUS_SUPERSEDED:
        return "superseded";
    case OCSP_REVOKED_STATUS_CESSATIONOFOPERATION:
        return "cessation of operation";
    case OCSP_REVOKED_STATUS_CERTIFICATEHOLD:
        return "certificate hold";
    case OCSP_REVOKED_STATUS_REMOVEFROMCRL:
        return "remove from CRL";
    default:
        return "";
    }
}
