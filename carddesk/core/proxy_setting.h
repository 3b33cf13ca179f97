// The "Services/ProxyInfo" setting: an HTTP proxy as host, colon and port,
// the host possibly an IPv6 address in square brackets.
#pragma once

#include "settings_keys.h"

#include <string>

// Splits the value as OpenSSL's BIO_parse_hostserv does with host priority.
// True only when the value is accepted and gives both a host and a port (an
// empty part, or one that is exactly "*", gives none), and the port is a
// number from 1 to 65535 (a service name such as "http" is refused); host and
// port are then set. When OpenSSL refuses the value, its error queue says
// why.
bool ParseProxyInfo(const std::string &value, std::string &host, std::string &port);

// A stored value as the network settings show it: a manual proxy only when it
// holds exactly one ':', not first, followed by a decimal port from 1 to
// 65535. Then server and port are set (the server as stored).
bool ParseManualProxy(const std::string &value, std::string &server, std::string &port);
