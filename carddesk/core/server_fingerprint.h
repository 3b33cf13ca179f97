// The "Services/ServerHash" setting: the SHA-1 fingerprint of the services
// server's certificate that the connection checks after its handshake.
#pragma once

#include <array>
#include <string>

struct ServerFingerprint {
    enum State {
        // The value's length turns the check off (anything but 40 or 41).
        Off,
        // 40 hexadecimal digits (after dropping the first of 41): `bytes`.
        Given,
        // A character that is not a hexadecimal digit: no certificate matches.
        Invalid,
    };
    State state = Off;
    std::array<unsigned char, 20> bytes {};
};

// Reads a setting value: 40 hexadecimal digits in either case, first digit
// of each pair the high nibble; a value of 41 characters has its first one
// dropped; any other length is Off.
ServerFingerprint ParseServerFingerprint(const std::string &value);

// Whether a certificate's 20-byte SHA-1 digest passes the check: always when
// it is off, never when the value is invalid.
bool FingerprintMatches(const ServerFingerprint &fingerprint, const unsigned char *digest,
                        unsigned int length);
