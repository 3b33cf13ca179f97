// The "Services/ProxyInfo" setting on arbitrary values: as the connection
// splits it (ParseProxyInfo) and as the network settings show it
// (ParseManualProxy). Both must give back parts of the value that make it up
// again, and agree on the plain "server:port" values the dialog writes.
#include "fuzz_check.h"
#include "proxy_setting.h"

#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Digits only, of a number from 1 to 65535 (leading zeros allowed).
bool IsPortNumber(const std::string &port)
{
    const size_t first = port.find_first_not_of('0');
    if (port.empty() || first == std::string::npos
        || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return port.size() - first <= 5 && std::stol(port.substr(first)) <= 65535;
}

// As the network settings write it: 1 to 5 digits, from 1 to 65535.
bool IsDecimalPort(const std::string &port)
{
    if (port.empty() || port.size() > 5
        || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long number = std::stol(port);
    return number >= 1 && number <= 65535;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string value(reinterpret_cast<const char *>(data), size);
    // The connection reads the value as a C string.
    const std::string text = value.substr(0, value.find('\0'));

    std::string host = "unset", port = "unset";
    const bool usable = ParseProxyInfo(value, host, port);
    ERR_clear_error();
    if (usable) {
        FUZZ_CHECK(!host.empty() && host != "*");
        FUZZ_CHECK(IsPortNumber(port));
        if (text[0] == '[') {
            FUZZ_CHECK(host.find(']') == std::string::npos);
            FUZZ_CHECK(text == "[" + host + "]:" + port);
        } else {
            FUZZ_CHECK(host.find(':') == std::string::npos);
            FUZZ_CHECK(text == host + ":" + port);
        }
    } else {
        FUZZ_CHECK(host == "unset" && port == "unset");
    }

    std::string server = "unset", manualPort = "unset";
    const bool manual = ParseManualProxy(value, server, manualPort);
    if (manual) {
        FUZZ_CHECK(!server.empty() && server.find(':') == std::string::npos);
        FUZZ_CHECK(IsDecimalPort(manualPort));
        FUZZ_CHECK(value == server + ":" + manualPort);
    } else {
        FUZZ_CHECK(server == "unset" && manualPort == "unset");
    }

    // A value the dialog would show as a manual proxy reaches that proxy, and
    // the reverse for a value without brackets and with a decimal port.
    if (manual && text == value && value[0] != '[' && server != "*")
        FUZZ_CHECK(usable && host == server && port == manualPort);
    if (usable && text == value && value[0] != '[' && IsDecimalPort(port))
        FUZZ_CHECK(manual && server == host && manualPort == port);
    return 0;
}
