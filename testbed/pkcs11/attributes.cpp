/*
 * Answers PKCS#11 attribute queries for one token object from the fields of an Object, through a
 * chain of switches: attributes every object has, then certificate-only ones, then key ones, then
 * RSA or EC ones by key type, then private-key or public-key usage flags. Each switch returns a
 * value or falls through to the next one. A certificate query that matches nothing ends in the
 * certificate switch. Numbers are encoded by Ulong and flags by Bool.
 */
#include "attributes.h"

#include <cstring>

namespace eidkd {

namespace {

// Encodes a CK_ULONG as sizeof(CK_ULONG) bytes in the host's byte order, the layout a PKCS#11
// caller reads back through a CK_ULONG pointer.
Bytes Ulong(CK_ULONG v)
{
    Bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

// One byte holding CK_TRUE or CK_FALSE.
Bytes Bool(bool v)
{
    return Bytes {static_cast<uint8_t>(v ? CK_TRUE : CK_FALSE)};
}

} // namespace

std::optional<Bytes> Attribute(const Object &o, CK_ATTRIBUTE_TYPE type, bool *sensitive)
{
    // Cleared first, so every path leaves it false except the one for private key material.
    if (sensitive)
        *sensitive = false;
    switch (type) {
    case CKA_CLASS:
        return Ulong(o.cls);
    case CKA_TOKEN:
        return Bool(true);
    case CKA_PRIVATE:
        return Bool(false);
    case CKA_MODIFIABLE:
        return Bool(false);
    case CKA_LABEL:
        return Bytes(o.label.begin(), o.label.end());
    case CKA_ID:
        return o.id;
    default:
        break;
    }
    if (o.cls == CKO_CERTIFICATE) {
        switch (type) {
        case CKA_CERTIFICATE_TYPE:
            return Ulong(CKC_X_509);
        case CKA_TRUSTED:
            return Bool(false);
        case CKA_CERTIFICATE_CATEGORY:
            // PKCS#11 certificate category: 2 (authority) for a CA, 1 (token user) otherwise.
            return Ulong(o.isCa ? 2 : 1);
        case CKA_VALUE:
            return o.value;
        case CKA_SUBJECT:
            return o.subject;
        case CKA_ISSUER:
            return o.issuer;
        case CKA_SERIAL_NUMBER:
            return o.serial;
        default:
            return std::nullopt;
        }
    }
    // Any object that is not a certificate is treated as a key from here on; only CKO_PRIVATE_KEY
    // gets the private flags, and every other class gets the public-key ones.
    bool priv = o.cls == CKO_PRIVATE_KEY;
    switch (type) {
    case CKA_KEY_TYPE:
        return Ulong(o.keyType);
    case CKA_LOCAL:
        return Bool(false);
    case CKA_DERIVE:
        return Bool(false);
    case CKA_START_DATE:
    case CKA_END_DATE:
        // The dates are present but empty.
        return Bytes();
    default:
        break;
    }
    // Any key type other than CKK_RSA is answered with the EC fields.
    if (o.keyType == CKK_RSA) {
        switch (type) {
        case CKA_MODULUS:
            return o.modulus;
        case CKA_PUBLIC_EXPONENT:
            return o.exponent;
        case CKA_MODULUS_BITS:
            return Ulong(o.modulusBits);
        default:
            break;
        }
    } else {
        switch (type) {
        case CKA_EC_PARAMS:
            return o.ecParams;
        case CKA_EC_POINT:
            return o.ecPoint;
        default:
            break;
        }
    }
    if (priv) {
        switch (type) {
        case CKA_SIGN:
            return Bool(true);
        case CKA_SIGN_RECOVER:
        case CKA_DECRYPT:
        case CKA_UNWRAP:
        case CKA_EXTRACTABLE:
        case CKA_ALWAYS_AUTHENTICATE:
            return Bool(false);
        case CKA_SENSITIVE:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_NEVER_EXTRACTABLE:
            return Bool(true);
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
        case CKA_VALUE:
            // The attribute exists but its value is never returned; the flag lets the caller tell
            // this apart from a missing attribute.
            if (sensitive)
                *sensitive = true;
            return std::nullopt;
        default:
            return std::nullopt;
        }
    }
    // Public-key usage: verification only.
    switch (type) {
    case CKA_VERIFY:
        return Bool(true);
    case CKA_ENCRYPT:
    case CKA_VERIFY_RECOVER:
    case CKA_WRAP:
        return Bool(false);
    default:
        return std::nullopt;
    }
}

} // namespace eidkd
