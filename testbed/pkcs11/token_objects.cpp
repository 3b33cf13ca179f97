/*
 * Reads a token's certificates and keys from the card once per card and addresses them by handle.
 * EnsureObjects fetches the object list, parses each record with ObjectRecord, reads its value in
 * chunks with ReadValue, and derives attributes with OpenSSL. Certificates get their subject,
 * issuer, serial and CA flag; keys get their modulus and exponent or their EC parameters and
 * point. Each private key is followed by a public-key copy, and HandleOf and ObjectOf map handles
 * to positions in the token's object vector.
 */
#include "token_objects.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "card_sequence.h"
#include "openssl_ptr.h"

namespace eidkd {

namespace {

using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;

void DeriveCertificate(Object &o)
{
    const unsigned char *p = o.value.data();
    // A value that does not parse leaves every derived field empty.
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(o.value.size())));
    if (!x)
        return;
    auto name = [](const X509_NAME *n) {
        Bytes out;
        // DER encoding takes two passes: the first call, with a null buffer, returns the length,
        // and the second writes into the sized buffer.
        int len = i2d_X509_NAME(n, nullptr);
        if (len > 0) {
            out.resize(static_cast<size_t>(len));
            unsigned char *q = out.data();
            i2d_X509_NAME(n, &q);
        }
        return out;
    };
    o.subject = name(X509_get_subject_name(x.get()));
    o.issuer = name(X509_get_issuer_name(x.get()));
    const ASN1_INTEGER *serial = X509_get0_serialNumber(x.get());
    int len = i2d_ASN1_INTEGER(serial, nullptr);
    if (len > 0) {
        o.serial.resize(static_cast<size_t>(len));
        unsigned char *q = o.serial.data();
        i2d_ASN1_INTEGER(serial, &q);
    }
    o.isCa = X509_check_ca(x.get()) != 0;
}

Bytes BnBytes(EVP_PKEY *key, const char *param)
{
    BIGNUM *bn = nullptr;
    const bool got = EVP_PKEY_get_bn_param(key, param, &bn) != 0;
    // The BIGNUM is owned immediately, so it is freed on every path, including when the fetch
    // fails.
    BignumPtr owned(bn);
    Bytes out;
    if (got && bn) {
        out.resize(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
    }
    return out;
}

void DeriveKey(Object &o)
{
    const unsigned char *p = o.value.data();
    EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(o.value.size())));
    if (!key)
        return;
    // Only RSA and EC keys get derived attributes. Any other key type keeps them empty.
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
        o.modulus = BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_N);
        o.exponent = BnBytes(key.get(), OSSL_PKEY_PARAM_RSA_E);
        o.modulusBits = static_cast<CK_ULONG>(EVP_PKEY_get_bits(key.get()));
    } else if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC) {
        // prime256v1
        o.ecParams = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        unsigned char point[133];
        size_t len = 0;
        if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                            &len)
            && len < 128) {
            o.ecPoint = {0x04, static_cast<uint8_t>(len)};
            o.ecPoint.insert(o.ecPoint.end(), point, point + len);
        }
    }
}

CK_RV ReadValue(CardLink &link, int token, Object &o)
{
    Bytes value;
    // Each chunk is requested at the current offset, sent big-endian in two bytes. For a 300-byte
    // object with 256-byte replies, the offsets are 00 00 and then 01 00. An empty reply is an
    // error, which also stops the loop from spinning.
    while (value.size() < o.size) {
        Response resp;
        Bytes offset = {static_cast<uint8_t>(value.size() >> 8),
                        static_cast<uint8_t>(value.size())};
        CK_RV rv =
            Run(link, 0x80, kInsReadObject, static_cast<uint8_t>(token), o.ref, offset, true, resp);
        if (rv != CKR_OK)
            return rv;
        if (!resp.ok() || resp.data.empty())
            return CKR_DEVICE_ERROR;
        value.insert(value.end(), resp.data.begin(), resp.data.end());
    }
    // The last chunk may overrun the size, so the excess is cut off.
    value.resize(o.size);
    o.value = value;
    o.loaded = true;
    // Records of any class other than certificate are parsed as keys.
    if (o.cls == CKO_CERTIFICATE)
        DeriveCertificate(o);
    else
        DeriveKey(o);
    return CKR_OK;
}

// One record of the token's object list.
Object ObjectRecord(const Bytes &record)
{
    Object o;
    for (const auto &f : ParseTlv(record)) {
        const Bytes &v = f.value;
        switch (f.tag) {
        case 1:
            if (!v.empty())
                o.cls = v[0] == 1 ? CKO_CERTIFICATE : CKO_PRIVATE_KEY;
            break;
        case 2:
            if (!v.empty())
                o.ref = v[0];
            break;
        case 3:
            o.id = v;
            break;
        case 4:
            o.label.assign(v.begin(), v.end());
            break;
        case 5:
            // The size is big-endian. A value that is not exactly two bytes leaves the size
            // unchanged.
            if (v.size() == 2)
                o.size = static_cast<size_t>(v[0] << 8 | v[1]);
            break;
        case 6:
            if (!v.empty())
                o.keyType = v[0] == 2 ? CKK_EC : CKK_RSA;
            break;
        default:
            break;
        }
    }
    return o;
}

} // namespace

CK_RV EnsureObjects(Reader &r, int token)
{
    TokenState &ts = r.tokens[token];
    if (ts.objectsRead)
        return CKR_OK;
    std::vector<Object> objects;
    CK_RV rv = WithCard(r, [&](CardLink &link) {
        // The list is cleared at the start of the callback, so it holds only what this pass read,
        // even if the callback runs more than once.
        objects.clear();
        Response resp;
        CK_RV rv2 = Run(link, 0x80, kInsObjectList, static_cast<uint8_t>(token), 0, {}, true, resp);
        if (rv2 != CKR_OK)
            return rv2;
        if (!resp.ok())
            return static_cast<CK_RV>(CKR_TOKEN_NOT_RECOGNIZED);
        for (const auto &rec : ParseTlv(resp.data)) {
            // Only records tagged 0x30 are objects. Anything else in the list is skipped.
            if (rec.tag != 0x30)
                continue;
            Object o = ObjectRecord(rec.value);
            rv2 = ReadValue(link, token, o);
            if (rv2 != CKR_OK)
                return rv2;
            objects.push_back(o);
            if (o.cls == CKO_PRIVATE_KEY) {
                // The public half, as its own object.
                Object pub = o;
                pub.cls = CKO_PUBLIC_KEY;
                objects.push_back(pub);
            }
        }
        return static_cast<CK_RV>(CKR_OK);
    });
    if (rv != CKR_OK)
        return rv;
    // The objects are stored only after a full success, so a failed read leaves objectsRead false
    // and the next call tries again.
    ts.objects = objects;
    ts.objectsRead = true;
    return CKR_OK;
}

CK_OBJECT_HANDLE HandleOf(int token, size_t index)
{
    // For example, token 1 and index 0 give handle 0x10001.
    return static_cast<CK_OBJECT_HANDLE>(token) << 16 | (index + 1);
}

Object *ObjectOf(Reader &r, int token, CK_OBJECT_HANDLE h)
{
    // A handle from another token never resolves, even when its index is in range.
    if (static_cast<int>(h >> 16) != token)
        return nullptr;
    size_t index = (h & 0xFFFF);
    TokenState &ts = r.tokens[token];
    // Index 0 is never a valid handle because HandleOf adds one to every index.
    if (index == 0 || index > ts.objects.size())
        return nullptr;
    return &ts.objects[index - 1];
}

} // namespace eidkd
