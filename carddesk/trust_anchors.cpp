// The two trust anchors, embedded from DER files chosen at build time.

#include "trust_anchors.h"

#include "g_pKdRoot.h"
#include "g_pServerCA.h"

namespace {

X509 *Decode(const unsigned char *der, size_t length)
{
    const unsigned char *cursor = der;
    return d2i_X509(nullptr, &cursor, static_cast<long>(length));
}

} // namespace

X509 *DecodeServerCaCertificate()
{
    return Decode(g_pServerCA, sizeof g_pServerCA);
}

X509 *DecodeRootCaCertificate()
{
    return Decode(g_pKdRoot, sizeof g_pKdRoot);
}
