// Fixed paths of the installed system. A build for tests compiles this file
// with a prefix of its own (CARDDESK_PREFIX) instead of the installation's,
// and may shorten the card's transaction wait.

#include "carddesk_paths.h"

#include "eidkd_paths.h"

#ifdef CARDDESK_PREFIX
const char g_pkcs11ModulePath[] = CARDDESK_PREFIX "/lib/eidkd-pkcs11.so";
const char g_engineModulePath[] = CARDDESK_PREFIX "/lib/eidkd_engine.so";
const char g_systemIniPath[] = CARDDESK_PREFIX "/etc/carddesk.ini";
#else
const char g_pkcs11ModulePath[] = EIDKD_PKCS11_MODULE;
const char g_engineModulePath[] = EIDKD_ENGINE_MODULE;
const char g_systemIniPath[] = EIDKD_SYSTEM_INI;
#endif

#ifndef CARDDESK_DEFAULT_SERVER
#define CARDDESK_DEFAULT_SERVER "192.0.2.80:443"
#endif
const char g_defaultServer[] = CARDDESK_DEFAULT_SERVER;

#ifndef CARDDESK_TRANSACTION_WAIT_MS
#define CARDDESK_TRANSACTION_WAIT_MS 30000
#endif
const long g_cardTransactionWaitMs = CARDDESK_TRANSACTION_WAIT_MS;
