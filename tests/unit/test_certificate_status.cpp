// The judgement of OCSP answers made by `openssl ocsp` and the testbed's
// responder about the test PKI's certificates (the status_answer fuzz
// target's seeds, made by fuzz/make_status_seeds.py with the nonce 00..0F),
// and the status service's URL.

#include "certificate_status.h"
#include "openssl_ptr.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// Source root; the seeds and the DER files are read beneath it.
const std::string kSource = EIDKD_SOURCE_DIR;
// When the seeds were made: their answers are current then.
constexpr time_t kSeedTime = 1797566427;
constexpr time_t kMarch2026Noon = 1772366400; // 2026-03-01 12:00:00 UTC

std::string ReadBytes(const std::string &path)
{
    // A missing file reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

eidkd::X509Ptr Load(const std::string &relative)
{
    const std::string der = ReadBytes(kSource + "/testbed/pki/" + relative);
    // d2i_X509 advances the pointer it is handed, so a copy of the start is passed; it returns
    // null on bytes that do not parse, which leaves the X509Ptr null.
    const unsigned char *cursor = reinterpret_cast<const unsigned char *>(der.data());
    return eidkd::X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

CertificateStatus Judge(const std::string &seed, const std::string &person, time_t now,
                        unsigned char nonceFlip = 0)
{
    const std::string answer = ReadBytes(kSource + "/fuzz/corpus/status_answer/" + seed);
    const eidkd::X509Ptr card = Load("cards/" + person + "/auth.der");
    const eidkd::X509Ptr issuer = Load("ca/card-ca.der");
    // Fills the nonce with 00, 01, 02 and so on, the bytes the seeds were made with; a non-zero
    // nonceFlip XORs into the first byte so the request's nonce no longer matches the answer's.
    unsigned char nonce[kStatusNonceSize];
    for (size_t i = 0; i < sizeof nonce; ++i)
        nonce[i] = static_cast<unsigned char>(i);
    nonce[0] ^= nonceFlip;
    return JudgeStatusAnswer(reinterpret_cast<const unsigned char *>(answer.data()), answer.size(),
                             card.get(), issuer.get(), nonce, sizeof nonce, now);
}

TEST(CertificateStatus, AnswersOfTheTestResponder)
{
    // Every seed is judged for a card's authentication certificate with the card CA as issuer;
    // answers that do not fit the request map to Unverified and a refusing responder to
    // ServiceError.
    const struct {
        const char *seed;
        const char *person;
        CertificateStatus::State state;
    } cases[] = {
        {"seed-good", "ilsa-dravek", CertificateStatus::Good},
        // Signed by the card CA itself rather than its delegated signer.
        {"seed-good-direct", "ilsa-dravek", CertificateStatus::Good},
        {"seed-unknown", "mira-hollvik", CertificateStatus::Unknown},
        // An answer about another certificate says nothing of this one.
        {"seed-good", "toman-reskov", CertificateStatus::Unverified},
        {"seed-unrelated", "ilsa-dravek", CertificateStatus::Unverified},
        {"seed-stale", "ilsa-dravek", CertificateStatus::Unverified},
        {"seed-wrong-nonce", "ilsa-dravek", CertificateStatus::Unverified},
        {"seed-error-status", "ilsa-dravek", CertificateStatus::ServiceError},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Judge(c.seed, c.person, kSeedTime).state, c.state) << c.seed << " " << c.person;

    const CertificateStatus revoked = Judge("seed-revoked", "toman-reskov", kSeedTime);
    // A revoked answer also yields the reason code and the revocation time as a time_t, compared
    // to the second.
    EXPECT_EQ(revoked.state, CertificateStatus::Revoked);
    EXPECT_EQ(revoked.reason, OCSP_REVOKED_STATUS_KEYCOMPROMISE);
    EXPECT_EQ(revoked.revokedAt, kMarch2026Noon);
    EXPECT_STREQ(RevocationReasonName(revoked.reason), "key compromise");

    // ServiceError keeps the OCSP response status the responder sent, here try-later.
    EXPECT_EQ(Judge("seed-error-status", "ilsa-dravek", kSeedTime).responseStatus,
              OCSP_RESPONSE_STATUS_TRYLATER);
}

TEST(CertificateStatus, NonceAndClock)
{
    // Our nonce only; the clock within the answer's period and 5 minutes.
    EXPECT_EQ(Judge("seed-good", "ilsa-dravek", kSeedTime, 0x80).state,
              CertificateStatus::Unverified);
    // The seeds were made with a ten-year nextUpdate.
    EXPECT_EQ(Judge("seed-good", "ilsa-dravek", kSeedTime - 240).state, CertificateStatus::Good);
    // 240 seconds before kSeedTime is inside the 5-minute allowance and an hour before is outside
    // it; past the ten-year nextUpdate, 3650 × 86400 seconds, an extra hour is too late.
    EXPECT_EQ(Judge("seed-good", "ilsa-dravek", kSeedTime - 3600).state,
              CertificateStatus::Unverified);
    EXPECT_EQ(Judge("seed-good", "ilsa-dravek", kSeedTime + 3650L * 86400 + 3600).state,
              CertificateStatus::Unverified);
}

TEST(CertificateStatus, ServiceUrl)
{
    // The URL is taken from the certificate itself; a certificate that names none gives an empty
    // string.
    EXPECT_EQ(StatusServiceUrl(Load("cards/ilsa-dravek/auth.der").get()), "http://127.0.0.1:8790/");
    EXPECT_EQ(StatusServiceUrl(Load("cards/vaskoril/auth.der").get()), "");

    // Only http URLs split: the port defaults to 80, a bare host gets the path "/", brackets
    // around an IPv6 host are dropped, and https, other schemes, a missing scheme or an empty host
    // are refused.
    const struct {
        const char *url;
        bool http;
        const char *host, *port, *path;
    } cases[] = {
        {"http://127.0.0.1:8790/", true, "127.0.0.1", "8790", "/"},
        {"http://ocsp.eid.gov.kd", true, "ocsp.eid.gov.kd", "80", "/"},
        {"http://[::1]:81/status/x", true, "::1", "81", "/status/x"},
        {"https://ocsp.eid.gov.kd/", false, "", "", ""},
        {"ldap://ocsp.eid.gov.kd/", false, "", "", ""},
        {"ocsp.eid.gov.kd", false, "", "", ""},
        {"http://:80/", false, "", "", ""},
    };
    for (const auto &c : cases) {
        std::string host, port, path;
        EXPECT_EQ(SplitHttpUrl(c.url, host, port, path), c.http) << c.url;
        // Host, port and path are compared only when the split succeeds.
        if (c.http) {
            EXPECT_EQ(host + " " + port + " " + path,
                      std::string(c.host) + " " + c.port + " " + c.path)
                << c.url;
        }
    }
}

} // namespace
