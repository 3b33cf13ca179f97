// JudgeStatusAnswer on arbitrary answers about a test card certificate, and
// what no answer may achieve: being trusted under an unrelated issuer, and,
// once trusted, still being trusted with another nonce than the one it
// carries or long after every certificate involved has expired.
#include "certificate_status.h"
#include "fuzz_check.h"
#include "openssl_ptr.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The time the seed corpus was made: its answers are current then.
constexpr time_t kSeedTime = 1797566427; // 2026-12-18 04:00:27 UTC
// When every certificate of the test PKI has expired.
constexpr time_t kFarFuture = 4102444800; // 2100-01-01

X509 *Load(const char *relative)
{
    std::ifstream in(std::string(EIDKD_PKI_DIR) + "/" + relative, std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned char *cursor = reinterpret_cast<const unsigned char *>(der.data());
    X509 *certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (certificate == nullptr)
        std::abort();
    return certificate;
}

struct Pki {
    eidkd::X509Ptr card {Load("cards/ilsa-dravek/auth.der")};
    eidkd::X509Ptr issuer {Load("ca/card-ca.der")};
    eidkd::X509Ptr unrelated {Load("rogue/rogue-root.der")};
};

// Whether the answer is a successful one that carries a nonce.
bool CarriesNonce(const uint8_t *data, size_t size)
{
    const unsigned char *cursor = data;
    OCSP_RESPONSE *response = d2i_OCSP_RESPONSE(nullptr, &cursor, static_cast<long>(size));
    OCSP_BASICRESP *basic = response != nullptr ? OCSP_response_get1_basic(response) : nullptr;
    const bool carries =
        basic != nullptr && OCSP_BASICRESP_get_ext_by_NID(basic, NID_id_pkix_OCSP_Nonce, -1) >= 0;
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(response);
    return carries;
}

bool Trusted(const CertificateStatus &status)
{
    return status.state == CertificateStatus::Good || status.state == CertificateStatus::Revoked
           || status.state == CertificateStatus::Unknown;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const Pki pki;
    unsigned char nonce[kStatusNonceSize];
    for (size_t i = 0; i < sizeof nonce; ++i)
        nonce[i] = static_cast<unsigned char>(i);

    const CertificateStatus status = JudgeStatusAnswer(data, size, pki.card.get(),
                                                       pki.issuer.get(), nonce, sizeof nonce,
                                                       kSeedTime);
    if (status.state == CertificateStatus::ServiceError)
        FUZZ_CHECK(status.responseStatus != OCSP_RESPONSE_STATUS_SUCCESSFUL);
    if (status.state == CertificateStatus::Revoked)
        FUZZ_CHECK(status.reason >= -1);

    // Under an issuer that did not issue the certificate, nothing is trusted.
    FUZZ_CHECK(!Trusted(JudgeStatusAnswer(data, size, pki.card.get(), pki.unrelated.get(), nonce,
                                          sizeof nonce, kSeedTime)));
    if (!Trusted(status))
        return 0;
    // A trusted answer is not trusted when every certificate has long
    // expired, nor, when it carries a nonce, for another nonce.
    FUZZ_CHECK(!Trusted(JudgeStatusAnswer(data, size, pki.card.get(), pki.issuer.get(), nonce,
                                          sizeof nonce, kFarFuture)));
    if (CarriesNonce(data, size)) {
        nonce[size % sizeof nonce] ^= 0x01;
        FUZZ_CHECK(!Trusted(JudgeStatusAnswer(data, size, pki.card.get(), pki.issuer.get(), nonce,
                                              sizeof nonce, kSeedTime)));
    }
    return 0;
}
