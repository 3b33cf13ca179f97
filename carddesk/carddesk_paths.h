// Fixed paths, addresses and bounds compiled into CardDesk (carddesk_paths.cpp).
#pragma once

extern const char g_pkcs11ModulePath[]; // the PKCS#11 module
extern const char g_engineModulePath[]; // the card's OpenSSL engine
extern const char g_systemIniPath[];    // the system-wide settings
// The services server ("host:port") used when the system-wide settings name
// none ("Services/ServerInfo").
extern const char g_defaultServer[];
// How long a services run waits, in milliseconds, for the card while another
// program holds it in a transaction of its own.
extern const long g_cardTransactionWaitMs;
