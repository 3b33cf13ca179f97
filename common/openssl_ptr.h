// std::unique_ptr owners of OpenSSL objects, each freed with its own free
// function. A BIO owner frees the whole chain below it (BIO_free_all).
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace eidkd {

// The free function is a template argument, so the deleter holds no state and each alias names its
// free function in its own type. One template serves every OpenSSL type whose free function takes
// a single pointer.
template <auto Free> struct OpenSslFree {
    // std::unique_ptr calls this only for a non-null pointer, so Free never receives null from an
    // owner.
    template <class T> void operator()(T *object) const { Free(object); }
};

// A stack of certificates, freed with the certificates on it.
struct X509StackFree {
    // sk_X509_pop_free calls X509_free on each certificate on the stack before freeing the stack
    // itself. A deleter that freed only the stack would leave the certificates allocated, which is
    // why this owner has its own deleter instead of OpenSslFree.
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};

using Asn1TimePtr = std::unique_ptr<ASN1_TIME, OpenSslFree<ASN1_TIME_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslFree<X509_STORE_CTX_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree<SSL_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;
using OcspRequestPtr = std::unique_ptr<OCSP_REQUEST, OpenSslFree<OCSP_REQUEST_free>>;
using OcspResponsePtr = std::unique_ptr<OCSP_RESPONSE, OpenSslFree<OCSP_RESPONSE_free>>;
using OcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, OpenSslFree<OCSP_BASICRESP_free>>;
using OcspCertIdPtr = std::unique_ptr<OCSP_CERTID, OpenSslFree<OCSP_CERTID_free>>;
using HttpReqCtxPtr = std::unique_ptr<OSSL_HTTP_REQ_CTX, OpenSslFree<OSSL_HTTP_REQ_CTX_free>>;

} // namespace eidkd
