// What the "Details" dialog shows of a certificate, as texts made by
// OpenSSL's own printers and accessors.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

// The texts are UTF-8. Fields that hold several entries (the extensions'
// printouts) have them on lines of their own, separated by line feeds.
struct CertificateDetails {
    // Full distinguished names, in the certificate's order, "C = KD, CN = ...".
    std::string subject;
    std::string issuer;
    // The serial number in hexadecimal, its bytes separated by colons.
    std::string serialNumber;
    // The validity period in UTC, "2025-01-01 00:00:00 UTC".
    std::string notBefore;
    std::string notAfter;
    // "RSA", "EC", ... (OpenSSL's short name of the key type), the key's size
    // in bits (0 when unknown) and, for an EC key, its curve ("prime256v1").
    std::string keyAlgorithm;
    int keyBits = 0;
    std::string keyCurve;
    // The extensions as OpenSSL prints them; empty when absent.
    std::string keyUsage;
    std::string extendedKeyUsage;
    std::string policies;
    // The key usage bits and the extended key usage purposes one by one, in
    // the certificate's order: the English names OpenSSL prints for the bits
    // and the common purposes, which the user interface translates, and
    // OpenSSL's text for another purpose (its name or its dotted OID).
    std::vector<std::string> keyUsageNames;
    std::vector<std::string> extendedKeyUsageNames;
    // Digests of the DER encoding: upper-case hexadecimal bytes separated by
    // colons, as "openssl x509 -fingerprint" writes them.
    std::string sha1Fingerprint;
    std::string sha256Fingerprint;
};

// The details of a certificate; false when one of its parts cannot be read
// (the details are then incomplete).
bool DescribeCertificate(X509 *certificate, CertificateDetails &details);

// Same for DER bytes; false when they are not a certificate.
bool DescribeCertificate(const unsigned char *der, long length, CertificateDetails &details);
