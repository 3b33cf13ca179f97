// The keys CardDesk reads and writes in its two settings files: the
// per-user file, which the program writes, and the system-wide file, which
// the administrator writes and the program only reads.
#pragma once

// Per-user settings.
// The language of the user interface (kLanguageKey) is shared with the CAN
// dialog, with the stored language numbers.
#include "eidkd_lang.h"
// The reader used first when several are connected (the key's spelling is
// that of the files already written).
inline constexpr char kPreferredReaderKey[] = "PreferedReader";
// The HTTP proxy of the services connection, as host, colon and port. The
// system-wide file may offer a value for the network settings to show.
inline constexpr char kProxyInfoKey[] = "Services/ProxyInfo";

// System-wide settings.
// The services server as host, colon and port.
inline constexpr char kServerInfoKey[] = "Services/ServerInfo";
// The expected SHA-1 fingerprint of the services server's certificate.
inline constexpr char kServerHashKey[] = "Services/ServerHash";
// How long the services connection waits at each step, in seconds.
inline constexpr char kConnectTimeoutKey[] = "Services/ConnectTimeout";
inline constexpr char kExchangeTimeoutKey[] = "Services/ExchangeTimeout";
inline constexpr char kRunReadTimeoutKey[] = "Services/RunReadTimeout";
inline constexpr char kProxyReplyTimeoutKey[] = "Services/ProxyReplyTimeout";
// How many days before a certificate's end its page shows the notice.
inline constexpr char kExpiryNoticeDaysKey[] = "Certificates/ExpiryNoticeDays";
// The OCSP service asked about a certificate's status, in place of the one
// the certificate names (an administrator's relay).
inline constexpr char kOcspUrlKey[] = "Certificates/OcspUrl";
// How long the status check waits to connect and for the answer, in
// seconds, and the largest answer it takes, in kilobytes.
inline constexpr char kOcspConnectTimeoutKey[] = "Certificates/OcspConnectTimeout";
inline constexpr char kOcspAnswerTimeoutKey[] = "Certificates/OcspAnswerTimeout";
inline constexpr char kOcspMaxAnswerKey[] = "Certificates/OcspMaxAnswerKB";
