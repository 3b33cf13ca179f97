#include "proxy_setting.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>

#include <memory>

namespace {

struct OpenSslFree {
    void operator()(char *text) const { OPENSSL_free(text); }
};
using OpenSslString = std::unique_ptr<char, OpenSslFree>;

} // namespace

bool ParseProxyInfo(const std::string &value, std::string &host, std::string &port)
{
    char *parsedHost = nullptr;
    char *parsedPort = nullptr;
    const int accepted =
        BIO_parse_hostserv(value.c_str(), &parsedHost, &parsedPort, BIO_PARSE_PRIO_HOST);
    const OpenSslString hostPart(parsedHost), portPart(parsedPort);
    if (accepted != 1 || !hostPart || !portPart)
        return false;
    host = hostPart.get();
    port = portPart.get();
    return true;
}
