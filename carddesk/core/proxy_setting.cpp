/*
 * Checks the two forms in which a proxy setting arrives as host and port. ParseProxyInfo lets
 * OpenSSL split the value and then insists on a decimal port. ParseManualProxy splits at a single
 * colon itself.
 */
#include "proxy_setting.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>

#include <memory>

namespace {

struct OpenSslFree {
    void operator()(char *text) const { OPENSSL_free(text); }
};
using OpenSslString = std::unique_ptr<char, OpenSslFree>;

// A port given as a number from 1 to 65535, never as a service name.
bool IsDecimalPort(const std::string &port)
{
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Stops as soon as the number passes 65535, so a long run of digits cannot overflow. Leading
    // zeros pass: "08080" gives 8080.
    unsigned long number = 0;
    for (const char digit : port) {
        number = number * 10 + static_cast<unsigned long>(digit - '0');
        if (number > 65535)
            return false;
    }
    return number != 0;
}

} // namespace

bool ParseProxyInfo(const std::string &value, std::string &host, std::string &port)
{
    char *parsedHost = nullptr;
    char *parsedPort = nullptr;
    const int accepted =
        BIO_parse_hostserv(value.c_str(), &parsedHost, &parsedPort, BIO_PARSE_PRIO_HOST);
    // Taken into ownership before any check, so both strings go back to OpenSSL's allocator on
    // every return path, including when only one of them was set.
    const OpenSslString hostPart(parsedHost), portPart(parsedPort);
    if (accepted != 1 || !hostPart || !portPart || !IsDecimalPort(portPart.get()))
        return false;
    host = hostPart.get();
    port = portPart.get();
    return true;
}

bool ParseManualProxy(const std::string &value, std::string &server, std::string &port)
{
    const size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0 || value.find(':', colon + 1) != std::string::npos)
        return false;
    const std::string digits = value.substr(colon + 1);
    // Five digits at most keep stol within range and free of exceptions. The range check then
    // refuses "0" and "70000".
    if (digits.empty() || digits.size() > 5
        || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long number = std::stol(digits);
    if (number < 1 || number > 65535)
        return false;
    server = value.substr(0, colon);
    port = digits;
    return true;
}
