// The compiled-in CA certificates of the services connection.
#pragma once

#include <openssl/x509.h>

// Each call decodes a new copy; the caller frees it with X509_free. Null if
// the compiled-in bytes are not a certificate.
X509 *DecodeServerCaCertificate(); // g_pServerCA, the services Server CA
X509 *DecodeRootCaCertificate();   // g_pKdRoot, the national root CA
