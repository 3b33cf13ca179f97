/*
 * Fills a CertificateDetails from an X509 certificate, using OpenSSL's printers and accessors for
 * each part. DescribeCertificate clears the details, then calls one helper per field. The helpers
 * that print through a memory BIO collect the text with BioText, and some tidy it with TidyLines
 * or ColonPairs. Each helper returns false when its part cannot be read, and the results are
 * combined with &=, not &&, so every helper still runs and fills what it can. The DER overload
 * only parses the bytes and hands the certificate to the X509 overload.
 */
#include "certificate_details.h"

#include "openssl_ptr.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <ctime>

namespace {

// BIO_get_mem_data gives a pointer into the BIO's buffer, not a terminated string, so the returned
// length bounds the copy; a length of 0 or less gives an empty text.
std::string BioText(BIO *bio)
{
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// The lines of a printout without their indentation, empty ones dropped.
std::string TidyLines(const std::string &text)
{
    std::string result;
    size_t start = 0;
    // Each pass takes the text from start up to the next line feed or the end, trims whitespace on
    // both sides, and appends what is left after a line feed unless nothing has been kept yet.
    // Example: "  A,\n\n  B\n" gives "A,\nB".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        size_t first = start;
        while (first < end && std::isspace(static_cast<unsigned char>(text[first])))
            ++first;
        size_t last = end;
        while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1])))
            --last;
        if (last > first) {
            if (!result.empty())
                result += '\n';
            result.append(text, first, last - first);
        }
        // Steps past the line feed; when end was text.size(), start goes past the size and the
        // loop ends.
        start = end + 1;
    }
    return result;
}

// Hexadecimal digits in pairs, separated by colons.
std::string ColonPairs(const std::string &hex)
{
    std::string result;
    // Takes two digits at a time; append stops at the end of the text, so an odd length leaves the
    // last digit alone. Example: "0A1B2" gives "0A:1B:2".
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!result.empty())
            result += ':';
        result.append(hex, i, 2);
    }
    return result;
}

bool PrintName(const X509_NAME *name, std::string &out)
{
    const eidkd::BioPtr bio(BIO_new(BIO_s_mem()));
    // One line in the certificate's order, characters beyond ASCII as UTF-8.
    const unsigned long flags =
        (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
    // X509_NAME_print_ex returns a negative number on failure; indent 0 puts the whole name on one
    // line with no leading spaces.
    if (!bio || name == nullptr || X509_NAME_print_ex(bio.get(), name, 0, flags) < 0)
        return false;
    out = BioText(bio.get());
    return true;
}

bool PrintTime(const ASN1_TIME *time, std::string &out)
{
    struct tm broken { };
    // ASN1_TIME_to_tm fills the broken-down time in UTC, which is why the format writes the
    // literal "UTC".
    if (time == nullptr || ASN1_TIME_to_tm(time, &broken) != 1)
        return false;
    char text[32];
    // strftime returns 0 when the text does not fit the 32 bytes, and that counts as a failure; a
    // normal date takes 23 characters.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &broken) == 0)
        return false;
    out = text;
    return true;
}

bool PrintSerial(const ASN1_INTEGER *serial, std::string &out)
{
    const eidkd::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || serial == nullptr || i2a_ASN1_INTEGER(bio.get(), serial) <= 0)
        return false;
    std::string hex;
    // Keeps only the hexadecimal digits of the printout, in upper case, so a minus sign or any
    // other character is dropped; the sign is put back from the integer's type. Example: serial
    // 0x1A2B gives "1A:2B".
    for (char c : BioText(bio.get()))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out = (serial->type == V_ASN1_NEG_INTEGER ? "-" : "") + ColonPairs(hex);
    return true;
}

// The extension with `nid` as OpenSSL prints it; true (and empty) when the
// certificate has none.
bool PrintExtension(X509 *certificate, int nid, std::string &out)
{
    // Cleared first, so a certificate without the extension leaves an empty text and still counts
    // as complete.
    out.clear();
    const int index = X509_get_ext_by_NID(certificate, nid, -1);
    if (index < 0)
        return true;
    const eidkd::BioPtr bio(BIO_new(BIO_s_mem()));
    // Any return other than 1, including a printer that cannot decode the extension, is treated as
    // a failure.
    if (!bio || X509V3_EXT_print(bio.get(), X509_get_ext(certificate, index), 0, 0) != 1)
        return false;
    out = TidyLines(BioText(bio.get()));
    return true;
}

bool PrintKey(X509 *certificate, CertificateDetails &details)
{
    // The key stays owned by the certificate, so nothing here frees it.
    EVP_PKEY *key = X509_get0_pubkey(certificate);
    if (key == nullptr)
        return false;
    const char *type = EVP_PKEY_get0_type_name(key);
    // Prefers the provider's type name and falls back to the short name of the key's base id.
    details.keyAlgorithm = type != nullptr ? type : OBJ_nid2sn(EVP_PKEY_get_base_id(key));
    details.keyBits = EVP_PKEY_get_bits(key);
    // A negative bit count means the size is unknown; it is stored as 0.
    if (details.keyBits < 0)
        details.keyBits = 0;
    char group[80];
    size_t length = 0;
    // Only keys with a group, such as EC keys, have a name here; otherwise keyCurve stays empty as
    // DescribeCertificate left it.
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1)
        details.keyCurve.assign(group, length);
    return true;
}

bool Fingerprint(X509 *certificate, const EVP_MD *digest, std::string &out)
{
    // The buffer fits the largest digest OpenSSL supports. Each byte becomes two upper-case
    // digits, high nibble first, so 0x3C gives "3C". A 20-byte SHA-1 digest ends up as 59
    // characters once colons are added.
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, digest, bytes, &length) != 1)
        return false;
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0x0F];
    }
    out = ColonPairs(hex);
    return true;
}

// The key usage bits in the order OpenSSL prints them, with its names.
const struct {
    uint32_t bit;
    const char *name;
} kKeyUsageBits[] = {
    {KU_DIGITAL_SIGNATURE, "Digital Signature"}, {KU_NON_REPUDIATION, "Non Repudiation"},
    {KU_KEY_ENCIPHERMENT, "Key Encipherment"},   {KU_DATA_ENCIPHERMENT, "Data Encipherment"},
    {KU_KEY_AGREEMENT, "Key Agreement"},         {KU_KEY_CERT_SIGN, "Certificate Sign"},
    {KU_CRL_SIGN, "CRL Sign"},                   {KU_ENCIPHER_ONLY, "Encipher Only"},
    {KU_DECIPHER_ONLY, "Decipher Only"},
};

// The common purposes, with OpenSSL's names.
const struct {
    int nid;
    const char *name;
} kPurposes[] = {
    {NID_server_auth, "TLS Web Server Authentication"},
    {NID_client_auth, "TLS Web Client Authentication"},
    {NID_code_sign, "Code Signing"},
    {NID_email_protect, "E-mail Protection"},
    {NID_time_stamp, "Time Stamping"},
    {NID_OCSP_sign, "OCSP Signing"},
    {NID_ms_smartcard_login, "Microsoft Smartcard Login"},
    {NID_anyExtendedKeyUsage, "Any Extended Key Usage"},
};

void NameKeyUsage(X509 *certificate, CertificateDetails &details)
{
    // Without the extension no names are added. X509_get_key_usage is only consulted when the
    // extension is present, because for a certificate without one it reports every usage as
    // allowed.
    if (X509_get_ext_by_NID(certificate, NID_key_usage, -1) < 0)
        return;
    const uint32_t bits = X509_get_key_usage(certificate);
    // Names are added in the table's order, one for each bit that is set.
    for (const auto &entry : kKeyUsageBits)
        if ((bits & entry.bit) != 0)
            details.keyUsageNames.emplace_back(entry.name);
}

bool NameExtendedKeyUsage(X509 *certificate, CertificateDetails &details)
{
    // A missing extension is not a failure; only one that is present but cannot be decoded returns
    // false.
    if (X509_get_ext_by_NID(certificate, NID_ext_key_usage, -1) < 0)
        return true;
    EXTENDED_KEY_USAGE *usage = static_cast<EXTENDED_KEY_USAGE *>(
        X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr));
    if (usage == nullptr)
        return false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i) {
        const ASN1_OBJECT *purpose = sk_ASN1_OBJECT_value(usage, i);
        const int nid = OBJ_obj2nid(purpose);
        const char *name = nullptr;
        // Known purposes take the table's name; the user interface translates these.
        for (const auto &entry : kPurposes)
            if (entry.nid == nid)
                name = entry.name;
        if (name != nullptr) {
            details.extendedKeyUsageNames.emplace_back(name);
            continue;
        }
        char text[128];
        // With no_name 0, OBJ_obj2txt writes the long name if OpenSSL knows the object, or else
        // its dotted OID. It returns the full length even when the text was cut, so a purpose
        // whose text does not fit the 128 bytes is left out.
        const int length = OBJ_obj2txt(text, sizeof text, purpose, 0);
        if (length > 0 && static_cast<size_t>(length) < sizeof text)
            details.extendedKeyUsageNames.emplace_back(text, static_cast<size_t>(length));
    }
    // Frees the stack together with the objects X509_get_ext_d2i created.
    sk_ASN1_OBJECT_pop_free(usage, ASN1_OBJECT_free);
    return true;
}

} // namespace

bool DescribeCertificate(X509 *certificate, CertificateDetails &details)
{
    // Reset before the null check, so no field from an earlier call survives, even when false is
    // returned.
    details = CertificateDetails();
    if (certificate == nullptr)
        return false;
    bool complete = PrintName(X509_get_subject_name(certificate), details.subject);
    complete &= PrintName(X509_get_issuer_name(certificate), details.issuer);
    complete &= PrintSerial(X509_get0_serialNumber(certificate), details.serialNumber);
    complete &= PrintTime(X509_get0_notBefore(certificate), details.notBefore);
    complete &= PrintTime(X509_get0_notAfter(certificate), details.notAfter);
    complete &= PrintKey(certificate, details);
    complete &= PrintExtension(certificate, NID_key_usage, details.keyUsage);
    complete &= PrintExtension(certificate, NID_ext_key_usage, details.extendedKeyUsage);
    complete &= PrintExtension(certificate, NID_certificate_policies, details.policies);
    NameKeyUsage(certificate, details);
    complete &= NameExtendedKeyUsage(certificate, details);
    complete &= Fingerprint(certificate, EVP_sha1(), details.sha1Fingerprint);
    complete &= Fingerprint(certificate, EVP_sha256(), details.sha256Fingerprint);
    return complete;
}

bool DescribeCertificate(const unsigned char *der, long length, CertificateDetails &details)
{
    // d2i_X509 advances der past what it read; der is this function's own copy of the pointer, so
    // the caller's pointer is unchanged.
    const eidkd::X509Ptr certificate(d2i_X509(nullptr, &der, length));
    if (!certificate) {
        // A failed parse clears the details, as for a null certificate.
        details = CertificateDetails();
        return false;
    }
    return DescribeCertificate(certificate.get(), details);
}
