// Fixed paths and addresses compiled into CardDesk (carddesk_paths.cpp).
#pragma once

extern const char g_pkcs11ModulePath[]; // the PKCS#11 module
extern const char g_engineModulePath[]; // the card's OpenSSL engine
extern const char g_systemIniPath[];    // the system-wide settings
// The services server ("host:port") used when the system-wide settings name
// none ("Services/ServerInfo").
extern const char g_defaultServer[];
