#include "proxy_setting.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <string>

namespace {

TEST(ProxySetting, Values)
{
    struct Case {
        const char *value;
        bool usable;
        const char *host;
        const char *port;
    };
    const Case cases[] = {
        {"", false, "", ""},                 // neither host nor port
        {"host", false, "", ""},             // no port
        {"host:", false, "", ""},            // empty port
        {":8080", false, "", ""},            // empty host
        {"*:1", false, "", ""},              // "*" is no host
        {"host:*", false, "", ""},           // nor a port
        {"a:b:c", false, "", ""},            // two colons outside brackets
        {"[x]y", false, "", ""},             // no colon after the bracket
        {"[::1", false, "", ""},             // no closing bracket
        {"[::1]:80:81", false, "", ""},      // a colon in the port
        {"[::1]:8080", true, "::1", "8080"}, // bracketed IPv6 host
        {"host:http", false, "", ""},        // a service name is no port
        {"host:0", false, "", ""},           // nor are numbers out of range
        {"host:65536", false, "", ""},
        {"host:-1", false, "", ""},
        {"host:08080", true, "host", "08080"}, // a leading zero is still a number
        {"proxy.example.kd:3128", true, "proxy.example.kd", "3128"},
        {"10.0.0.1:65535", true, "10.0.0.1", "65535"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string host = "unchanged", port = "unchanged";
        EXPECT_EQ(ParseProxyInfo(c.value, host, port), c.usable);
        if (c.usable) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(host, "unchanged");
            EXPECT_EQ(port, "unchanged");
        }
        ERR_clear_error();
    }
}

TEST(ProxySetting, StoredValuesShownAsManualProxy)
{
    struct Case {
        const char *value;
        bool manual;
        const char *server;
        const char *port;
    };
    const Case cases[] = {
        {"proxy.example.kd:8080", true, "proxy.example.kd", "8080"},
        {" spaced name :1", true, " spaced name ", "1"}, // as stored, not trimmed
        {"host:65535", true, "host", "65535"},
        {"host:0", false, "", ""},
        {"host:65536", false, "", ""},
        {"host:080a", false, "", ""},
        {"host:", false, "", ""},
        {":8080", false, "", ""},
        {"::1:8080", false, "", ""}, // unbracketed IPv6
        {"[::1]:8080", false, "", ""},
        {"host", false, "", ""},
        {"", false, "", ""},
        {"host:-1", false, "", ""},
        {"host:000080", false, "", ""}, // more than five digits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string server = "unchanged", port = "unchanged";
        EXPECT_EQ(ParseManualProxy(c.value, server, port), c.manual);
        EXPECT_EQ(server, c.manual ? c.server : "unchanged");
        EXPECT_EQ(port, c.manual ? c.port : "unchanged");
    }
}

} // namespace
