// The "Services/ServerHash" setting: the SHA-1 fingerprint of the services
// server's certificate that the connection checks during its handshake.
#pragma once

#include <array>
#include <cstddef>
#include <string>

struct ServerFingerprint {
    enum State {
        // The value's length turns the check off (anything but 40 or 41
        // characters).
        Off,
        // 40 hexadecimal digits (after dropping the first of 41): `bytes`.
        Given,
        // The length turns the check on, but what follows is not 40
        // hexadecimal digits: no certificate matches.
        Invalid,
    };
    State state = Off;
    std::array<unsigned char, 20> bytes {};
};

// The length of a UTF-8 text in characters (code points): every byte that
// is not a continuation byte starts one. A stray continuation byte at the
// start counts as a character of its own.
std::size_t Utf8Length(const std::string &utf8);

// Reads a setting value, given as UTF-8 whatever the locale, and decided on
// its length in characters: 40 hexadecimal digits in either case, first
// digit of each pair the high nibble; a value of 41 characters has its first
// one dropped; any other length is Off. Once the length has switched the
// check on, anything but exactly 40 ASCII hexadecimal digits is Invalid.
ServerFingerprint ParseServerFingerprint(const std::string &utf8Value);

// Whether a certificate's 20-byte SHA-1 digest passes the check: always when
// it is off, never when the value is invalid.
bool FingerprintMatches(const ServerFingerprint &fingerprint, const unsigned char *digest,
                        unsigned int length);
