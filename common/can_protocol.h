// The texts of the CAN request protocol between eidKdUIServer and its
// clients (the PKCS#11 module and eidKdUIClient) on 127.0.0.1. Messages are
// text without a terminator and without a length prefix: one message is what
// one receive call returns.
#pragma once

#include <cstddef>

namespace eidkd {
namespace canproto {

constexpr char szHelloClientHeader[] = "eidKDUI Client Hello";
constexpr char szHelloServerHeader[] = "eidKDUI Server Hello v1.0";
constexpr char szCmdHeader[] = "eidKDUI Client CMD: ";       // ends with a blank
constexpr char szresponseHeader[] = "eidKDUI Server RESP: "; // ends with a blank

constexpr std::size_t kClientHelloLength = sizeof szHelloClientHeader - 1; // 20
constexpr std::size_t kServerHelloLength = sizeof szHelloServerHeader - 1; // 25
constexpr std::size_t kCommandHeaderLength = sizeof szCmdHeader - 1;       // 20
constexpr std::size_t kResponseHeaderLength = sizeof szresponseHeader - 1; // 21
// Clients check only "eidKDUI Server Hello", not the version after it.
constexpr std::size_t kServerHelloPrefixLength = 20;

// The receive buffer of every side: a message has at most 4095 bytes.
constexpr std::size_t kMessageSize = 4096;

// Command names and the separator of a command's fields.
constexpr char kPace[] = "PACE";
constexpr char kCache[] = "CACHE";
constexpr char kSet[] = "SET";
constexpr char kUiStarted[] = "UISTARTED";
constexpr char kFieldSeparator = '#';

// The reply payload that acknowledges CACHE, SET and UISTARTED.
constexpr char kOk[] = "OK";

} // namespace canproto
} // namespace eidkd
