/*
 * Maps each PKCS#11 signature mechanism the module offers to the card's mechanism byte and the
 * bytes the card signs. SignInput hashes with OpenSSL where the mechanism includes a hash. For the
 * hashed RSA ones it puts a fixed prefix before the digest, so the card's PKCS#1 mechanism signs a
 * complete encoded value. The raw and plain ECDSA mechanisms pass the data through unchanged. The
 * two lists tell which key family a mechanism belongs to, and SignatureLength sizes the buffer a
 * caller must supply.
 */
#include "mechanisms.h"

#include <openssl/evp.h>

#include <algorithm>

namespace eidkd {

namespace {

const Bytes kDigestInfoSha1 = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const Bytes kDigestInfoSha256 = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const Bytes kDigestInfoSha384 = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const Bytes kDigestInfoSha512 = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Sized to EVP_MAX_MD_SIZE, then cut to the length OpenSSL reports, e.g. 32 bytes for SHA-256 and
// 64 for SHA-512.
Bytes Digest(const EVP_MD *md, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    out.resize(len);
    return out;
}

} // namespace

const std::vector<CK_MECHANISM_TYPE> kRsaMechanisms = {CKM_RSA_PKCS,        CKM_RSA_X_509,
                                                       CKM_SHA1_RSA_PKCS,   CKM_SHA256_RSA_PKCS,
                                                       CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
const std::vector<CK_MECHANISM_TYPE> kEcMechanisms = {CKM_ECDSA, CKM_ECDSA_SHA256};

bool IsRsaMechanism(CK_MECHANISM_TYPE m)
{
    return std::find(kRsaMechanisms.begin(), kRsaMechanisms.end(), m) != kRsaMechanisms.end();
}

bool IsEcMechanism(CK_MECHANISM_TYPE m)
{
    return std::find(kEcMechanisms.begin(), kEcMechanisms.end(), m) != kEcMechanisms.end();
}

// Returns false, and leaves both outputs untouched, for a mechanism outside both lists.
bool SignInput(CK_MECHANISM_TYPE mech, const Bytes &data, uint8_t &cardMech, Bytes &input)
{
    // The input becomes prefix plus digest: with SHA-256, the 19-byte prefix and 32 digest bytes
    // give 51 bytes.
    auto withPrefix = [&](const Bytes &prefix, const EVP_MD *md) {
        input = prefix;
        Bytes d = Digest(md, data);
        input.insert(input.end(), d.begin(), d.end());
        cardMech = kMechRsaPkcs1;
    };
    switch (mech) {
    case CKM_RSA_PKCS:
        cardMech = kMechRsaPkcs1;
        input = data;
        return true;
    case CKM_RSA_X_509:
        cardMech = kMechRsaRaw;
        input = data;
        return true;
    case CKM_SHA1_RSA_PKCS:
        withPrefix(kDigestInfoSha1, EVP_sha1());
        return true;
    case CKM_SHA256_RSA_PKCS:
        withPrefix(kDigestInfoSha256, EVP_sha256());
        return true;
    case CKM_SHA384_RSA_PKCS:
        withPrefix(kDigestInfoSha384, EVP_sha384());
        return true;
    case CKM_SHA512_RSA_PKCS:
        withPrefix(kDigestInfoSha512, EVP_sha512());
        return true;
    case CKM_ECDSA:
        cardMech = kMechEcdsa;
        input = data;
        return true;
    // Hashed here, so the card receives only the 32-byte digest; plain CKM_ECDSA passes the
    // caller's bytes unchanged.
    case CKM_ECDSA_SHA256:
        cardMech = kMechEcdsa;
        input = Digest(EVP_sha256(), data);
        return true;
    default:
        return false;
    }
}

CK_ULONG SignatureLength(const Object &key)
{
    // For RSA, the modulus length is rounded up to whole bytes, e.g. 2048 bits gives 256 and 2047
    // also gives 256. Any other key type gets a fixed 64.
    return key.keyType == CKK_RSA ? static_cast<CK_ULONG>((key.modulusBits + 7) / 8) : 64;
}

} // namespace eidkd
