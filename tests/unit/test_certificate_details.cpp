// The details of the test PKI's certificates, against what the openssl
// command line says of the same files; and how soon a certificate expires.

#include "certificate_details.h"
#include "command_output.h"
#include "certificate_expiry.h"
#include "openssl_ptr.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// EIDKD_SOURCE_DIR must be defined at compile time as a string literal; the test files are found
// beneath it.
const std::string kPki = std::string(EIDKD_SOURCE_DIR) + "/testbed/pki";

std::string ReadBytes(const std::string &path)
{
    // A missing or unreadable file gives an empty string rather than an exception, and Describe
    // then passes zero bytes on.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Describe(const std::string &path, CertificateDetails &details)
{
    // The whole DER file goes to the byte-buffer overload; the bool it returns is the parser's
    // verdict, which the tests assert on.
    const std::string der = ReadBytes(path);
    return DescribeCertificate(reinterpret_cast<const unsigned char *>(der.data()),
                               static_cast<long>(der.size()), details);
}

// Issuer of every card certificate below, in the layout the details' subject and issuer strings
// take: key = value pairs joined by commas.
const char kCardCa[] =
    "C = KD, O = Republic of Kaldor, OU = Varnholt Registry Office, CN = Kaldor eID Card CA";
const char kIlsa[] = "C = KD, CN = Ilsa Dravek, SN = Dravek, GN = Ilsa, serialNumber = 87041200317";

TEST(CertificateDetails, TestPkiCertificates)
{
    // One row per file; curve is empty for the RSA keys, and a usage string is empty where a
    // certificate states none.
    const struct {
        const char *file;
        std::string subject;
        std::string issuer;
        const char *serial;
        const char *notBefore;
        const char *notAfter;
        const char *algorithm;
        int bits;
        const char *curve;
        const char *keyUsage;
        const char *extendedKeyUsage;
    } cases[] = {
        {"cards/ilsa-dravek/auth.der", kIlsa, kCardCa, "30:01", "2025-01-01 00:00:00 UTC",
         "2045-12-31 23:59:59 UTC", "RSA", 2048, "", "Digital Signature, Key Encipherment",
         "TLS Web Client Authentication, E-mail Protection"},
        {"cards/ilsa-dravek/sign.der", kIlsa, kCardCa, "30:02", "2025-01-01 00:00:00 UTC",
         "2045-12-31 23:59:59 UTC", "RSA", 2048, "", "Non Repudiation", ""},
        {"cards/lena-kovarsk/auth.der",
         "C = KD, CN = Lena Kovarsk, SN = Kovarsk, GN = Lena, serialNumber = 92022900158", kCardCa,
         "35:01", "2025-01-01 00:00:00 UTC", "2045-12-31 23:59:59 UTC", "EC", 256, "prime256v1",
         "Digital Signature, Key Agreement", "TLS Web Client Authentication, E-mail Protection"},
        // Names beyond ASCII come as UTF-8, not escaped.
        {"cards/mira-hollvik/auth.der",
         "C = KD, CN = Mira H\xC3\xB6llvik, SN = H\xC3\xB6llvik, GN = Mira", kCardCa, "33:01",
         "2025-01-01 00:00:00 UTC", "2045-12-31 23:59:59 UTC", "RSA", 2048, "",
         "Digital Signature, Key Encipherment", "TLS Web Client Authentication, E-mail Protection"},
        {"cards/pavo-strenk/sign.der",
         "C = KD, CN = Pavo Strenk, SN = Strenk, GN = Pavo, serialNumber = 59110800924", kCardCa,
         "34:02", "2020-01-01 00:00:00 UTC", "2024-12-31 23:59:59 UTC", "RSA", 2048, "",
         "Non Repudiation", ""},
        // A self-signed anchor with a 4096-bit key.
        {"ca/root-ca.der", "C = KD, O = Republic of Kaldor, CN = Kaldor National Root CA",
         "C = KD, O = Republic of Kaldor, CN = Kaldor National Root CA", "10:01",
         "2015-01-01 00:00:00 UTC", "2045-12-31 23:59:59 UTC", "RSA", 4096, "",
         "Certificate Sign, CRL Sign", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = kPki + "/" + c.file;
        CertificateDetails details;
        // An ASSERT failure returns from the whole test, so once one file fails to parse the files
        // after it are not checked.
        ASSERT_TRUE(Describe(path, details));
        EXPECT_EQ(details.subject, c.subject);
        EXPECT_EQ(details.issuer, c.issuer);
        EXPECT_EQ(details.serialNumber, c.serial);
        EXPECT_EQ(details.notBefore, c.notBefore);
        EXPECT_EQ(details.notAfter, c.notAfter);
        EXPECT_EQ(details.keyAlgorithm, c.algorithm);
        EXPECT_EQ(details.keyBits, c.bits);
        EXPECT_EQ(details.keyCurve, c.curve);
        EXPECT_EQ(details.keyUsage, c.keyUsage);
        EXPECT_EQ(details.extendedKeyUsage, c.extendedKeyUsage);
        // None of these files yields policies; PoliciesOneEntryALine covers a certificate that
        // does.
        EXPECT_EQ(details.policies, "");
        EXPECT_EQ(details.sha1Fingerprint, OpensslFingerprint(path, "sha1"));
        EXPECT_EQ(details.sha256Fingerprint, OpensslFingerprint(path, "sha256"));
        // Two hex digits per byte and one separator between bytes: 20 bytes give 40 + 19 = 59
        // characters, which is 20 × 3 − 1; SHA-256 gives 95.
        EXPECT_EQ(details.sha1Fingerprint.size(), 20u * 3 - 1);
        EXPECT_EQ(details.sha256Fingerprint.size(), 32u * 3 - 1);
    }
}

TEST(CertificateDetails, PoliciesOneEntryALine)
{
    char dir[] = "/tmp/certificate-details-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so dir holds the created directory's path from here
    // on.
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The script writes a card into dir with the given date as its expiry; a non-zero exit status
    // stops the test.
    ASSERT_EQ(
        std::system(("bash '" + kPki + "/make-dated-card.sh' " + dir + " 2030-06-30").c_str()), 0);
    CertificateDetails details;
    ASSERT_TRUE(Describe(std::string(dir) + "/auth.der", details));
    // Each policy entry takes its own line, joined by a newline with none after the last.
    EXPECT_EQ(details.policies, "Policy: 1.3.6.1.4.1.32473.1.1\nCPS: https://www.eid.gov.kd/cps");
    EXPECT_EQ(details.notAfter, "2030-06-30 23:59:59 UTC");
    EXPECT_EQ(details.subject, kIlsa);
    std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(CertificateDetails, NotACertificate)
{
    const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    CertificateDetails details;
    // Preset so the test can see that a failed parse empties the subject instead of leaving the
    // old value.
    details.subject = "left over";
    EXPECT_FALSE(DescribeCertificate(garbage, sizeof garbage, details));
    EXPECT_EQ(details.subject, "");
    // The X509 overload must also refuse a null certificate.
    EXPECT_FALSE(DescribeCertificate(static_cast<X509 *>(nullptr), details));
}

TEST(CertificateExpiry, DaysLeftAgainstTheThreshold)
{
    // 2026-12-17 10:00:00 UTC.
    const time_t now = 1797501600;
    // days counts whole 86400-second periods left: 20261218095959Z is one second short of a day
    // away, so 0, while 20261218235959Z is 1 day 13:59:59 away, so 1.
    const struct {
        // A notAfter equal to now is Soon; only a time before now is Expired.
        const char *notAfter;
        // Soon holds while days is at most the threshold: 60 days is Soon with threshold 60 and 61
        // is Distant, but 61 is Soon with 90; threshold 0 still gives Soon for 0 days.
        long threshold;
        CertificateExpiry::State state;
        long days;
    } cases[] = {
        {"20261216235959Z", 60, CertificateExpiry::Expired, 0}, // yesterday
        {"20261217095959Z", 60, CertificateExpiry::Expired, 0}, // a second ago
        {"20261217100000Z", 60, CertificateExpiry::Soon, 0},    // this very second
        {"20261217235959Z", 60, CertificateExpiry::Soon, 0},    // later today
        {"20261218095959Z", 60, CertificateExpiry::Soon, 0},    // not yet a whole day
        {"20261218235959Z", 60, CertificateExpiry::Soon, 1},
        {"20270214235959Z", 60, CertificateExpiry::Soon, 59},
        {"20270215235959Z", 60, CertificateExpiry::Soon, 60},
        {"20270216235959Z", 60, CertificateExpiry::Distant, 61},
        {"20270216235959Z", 90, CertificateExpiry::Soon, 61},
        {"20261218235959Z", 0, CertificateExpiry::Distant, 1},
        {"20261217235959Z", 0, CertificateExpiry::Soon, 0},
        {"451231235959Z", 60, CertificateExpiry::Distant, 6954}, // UTCTime
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.notAfter) + " threshold " + std::to_string(c.threshold));
        const eidkd::Asn1TimePtr time(ASN1_TIME_new());
        // ASN1_TIME_set_string returns 1 on success and takes both 14-digit GeneralizedTime and
        // 12-digit UTCTime, where a two-digit year below 50 means 20YY, so the last row ends in
        // 2045.
        ASSERT_EQ(ASN1_TIME_set_string(time.get(), c.notAfter), 1);
        const CertificateExpiry expiry = JudgeExpiry(time.get(), now, c.threshold);
        EXPECT_EQ(expiry.state, c.state);
        // Expired rows fix no value for days, so it is compared only for the other states.
        if (c.state != CertificateExpiry::Expired) {
            EXPECT_EQ(expiry.days, c.days);
        }
    }
    // A null time is judged Distant, not Expired or an error.
    EXPECT_EQ(JudgeExpiry(nullptr, now, 60).state, CertificateExpiry::Distant);
}

} // namespace
