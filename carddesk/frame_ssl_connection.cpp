// The TLS connection to the services server, its client side authenticated
// with the card's authentication key and certificate through the card's
// engine. The server is checked against the two compiled-in CA certificates
// and, when the system-wide settings give one, the fingerprint of its
// certificate, both while the handshake verifies the server: a server that
// fails either never receives the card's certificate or signature.
//
// The main thread prepares the connection (the card's key and certificate,
// the TLS context, the settings); a worker connects, through the proxy when
// the user has one, and makes the handshake, each wait bounded, while the
// window stays alive (RunServicesWork).

#include "main_frame.h"

#include "openssl_ptr.h"
#include "proxy_reply.h"
#include "proxy_setting.h"
#include "server_fingerprint.h"
#include "unique_fd.h"

#include <wx/log.h>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ui.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr CK_ULONG kLabelBufferSize = 1024;
constexpr int kProxyLineSize = 8192;
// Boxes (and records) of the connection's failures.
const char kServerFailed[] = wxTRANSLATE("Failed to establish a secure connection to the server");
const char kProxyIncorrect[] = wxTRANSLATE("HTTP CONNECT failed, incorrect response from proxy");
const char kFingerprintMismatch[] = wxTRANSLATE("Server's certificate fingerprint mismatch");
// A proxy's reply longer than this is malformed.
constexpr int kProxyHeaderLines = 100;
constexpr size_t kProxyReplyBytes = 16384;
const char kClientSigalgs[] =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:RSA+SHA256:RSA+SHA384:RSA+SHA512";

// The callback data given to the engine with the UI method: no password, and
// the prompt's name.
struct EngineCallbackData {
    const void *password;
    const char *promptInfo;
};

// The parameter record of the engine's LOAD_CERT_CTRL command.
struct LoadCertParameters {
    const char *certificateId;
    X509 *certificate;
};

// A request for the default password while callback data is set: answered
// with an empty string and nothing shown. The card is logged in with PIN1
// already, so the engine needs none.
bool IsDefaultPasswordRequest(UI *ui, UI_STRING *uis)
{
    const enum UI_string_types type = UI_get_string_type(uis);
    return (type == UIT_PROMPT || type == UIT_VERIFY)
           && (UI_get_input_flags(uis) & UI_INPUT_FLAG_DEFAULT_PWD) != 0
           && UI_get0_user_data(ui) != nullptr;
}

int ssl_ui_reader(UI *ui, UI_STRING *uis)
{
    if (IsDefaultPasswordRequest(ui, uis))
        return UI_set_result(ui, uis, "") == 0 ? 1 : 0;
    return UI_method_get_reader(UI_OpenSSL())(ui, uis);
}

int ssl_ui_writer(UI *ui, UI_STRING *uis)
{
    if (IsDefaultPasswordRequest(ui, uis))
        return 1;
    return UI_method_get_writer(UI_OpenSSL())(ui, uis);
}

struct UiMethodFree {
    void operator()(UI_METHOD *method) const { UI_destroy_method(method); }
};
using UiMethodPtr = std::unique_ptr<UI_METHOD, UiMethodFree>;

// Whether a certificate's SHA-1 digest (over its DER encoding) passes the
// fingerprint check.
bool HasFingerprint(X509 *certificate, const ServerFingerprint &expected)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    return certificate != nullptr && X509_digest(certificate, EVP_sha1(), digest, &length) == 1
           && FingerprintMatches(expected, digest, length);
}

void FreePinnedFingerprint(void *, void *pinned, CRYPTO_EX_DATA *, int, long, void *)
{
    delete static_cast<ServerFingerprint *>(pinned);
}

// Where a TLS context keeps the fingerprint its server must have; the
// context frees it with itself.
int PinnedFingerprintIndex()
{
    static const int index =
        SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePinnedFingerprint);
    return index;
}

// Gives the context the fingerprint its server must have; false when it
// could not be kept.
bool PinFingerprint(SSL_CTX *context, const ServerFingerprint &expected)
{
    const int index = PinnedFingerprintIndex();
    if (index < 0)
        return false;
    std::unique_ptr<ServerFingerprint> pinned(new ServerFingerprint(expected));
    if (SSL_CTX_set_ex_data(context, index, pinned.get()) != 1)
        return false;
    pinned.release();
    return true;
}

// OpenSSL's verdict on the server's chain stands. At depth 0, once the chain
// holds, a pinned fingerprint must match the server's certificate too; a
// mismatch ends the handshake there, before the client sends its
// certificate, with X509_V_ERR_APPLICATION_VERIFICATION as the verify
// result.
int VerifyServer(int chainOk, X509_STORE_CTX *store)
{
    if (chainOk != 1 || X509_STORE_CTX_get_error_depth(store) != 0)
        return chainOk;
    const SSL *ssl = static_cast<const SSL *>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const int index = PinnedFingerprintIndex();
    const auto *pinned = ssl != nullptr && index >= 0 ? static_cast<const ServerFingerprint *>(
                             SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), index))
                                                      : nullptr;
    if (pinned == nullptr || HasFingerprint(X509_STORE_CTX_get_current_cert(store), *pinned))
        return chainOk;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// Whether the handshake on the connection ended on the fingerprint.
bool RefusedByFingerprint(BIO *connection)
{
    SSL *ssl = nullptr;
    BIO_get_ssl(connection, &ssl);
    return ssl != nullptr && SSL_get_verify_result(ssl) == X509_V_ERR_APPLICATION_VERIFICATION;
}

// The engine's name of a key or certificate: "slot_%d-label_%s".
std::string EngineObjectId(CK_SLOT_ID slot, const std::string &label)
{
    return "slot_" + std::to_string(static_cast<int>(slot)) + "-label_" + label;
}

// The result of a name lookup, shared with the thread that makes it: a
// lookup that hangs is left behind (time-out, Cancel), and frees its result
// when it ends.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int result = EAI_FAIL;
    addrinfo *found = nullptr;

    ~Lookup()
    {
        if (found != nullptr)
            freeaddrinfo(found);
    }
};

// The addresses of a host: at once for a numeric address, otherwise on a
// thread of its own within the wait's bound. Null when none is found (or the
// wait ended, which is logged).
std::shared_ptr<Lookup> LookUp(const std::string &host, const std::string &port,
                               const addrinfo &hints, BoundedWait &wait)
{
    auto lookup = std::make_shared<Lookup>();
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    lookup->result = getaddrinfo(host.c_str(), port.c_str(), &numeric, &lookup->found);
    if (lookup->result == 0)
        return lookup;
    if (lookup->result != EAI_NONAME) {
        ERR_raise_data(ERR_LIB_BIO, BIO_R_LOOKUP_RETURNED_NOTHING, "%s: %s", host.c_str(),
                       gai_strerror(lookup->result));
        return nullptr;
    }
    lookup->found = nullptr;
    try {
        std::thread([lookup, host, port, hints] {
            addrinfo *found = nullptr;
            const int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
            std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->result = result;
            lookup->found = found;
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        return nullptr;
    }
    const BoundedWait::Outcome outcome = wait.Until([&lookup](std::chrono::milliseconds slice) {
        std::unique_lock<std::mutex> lock(lookup->mutex);
        return lookup->done.wait_for(lock, slice, [&lookup] { return lookup->finished; });
    });
    if (outcome != BoundedWait::Ready) {
        wait.LogEnd(outcome);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(lookup->mutex);
    if (lookup->result != 0) {
        ERR_raise_data(ERR_LIB_BIO, BIO_R_LOOKUP_RETURNED_NOTHING, "%s: %s", host.c_str(),
                       gai_strerror(lookup->result));
        return nullptr;
    }
    return lookup;
}

// An address as "host:port", IPv6 addresses in brackets.
std::string AddressText(const addrinfo *address)
{
    char host[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
    if (getnameinfo(address->ai_addr, address->ai_addrlen, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV)
        != 0)
        return "?";
    return address->ai_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                          : std::string(host) + ":" + port;
}

// Where init_client connects to, and how.
struct Peer {
    const char *name; // "server" or "proxy", for the log
    bool numericPort; // the port must be a number (no service name)
    bool ipv4First;   // the IPv4 addresses before the IPv6 ones
    bool noDelay;     // Nagle's algorithm off
};

// A TCP connection to the first address of the host that accepts it within
// the connect bound, each address in turn; an invalid descriptor when none
// does. The socket is non-blocking. Time-outs and Cancel are logged; the
// refusals are left on OpenSSL's error queue for the caller's record.
eidkd::UniqueFd init_client(const std::string &host, const std::string &port, const Peer &peer,
                            const ServicesConnectPlan &plan)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = peer.numericPort ? AI_NUMERICSERV : 0;
    BoundedWait lookupWait(std::string("looking up the ") + peer.name + " " + host,
                           plan.limits.connectMs, plan.cancel);
    const std::shared_ptr<Lookup> lookup = LookUp(host, port, hints, lookupWait);
    if (!lookup)
        return eidkd::UniqueFd();
    std::vector<const addrinfo *> addresses;
    for (const addrinfo *address = lookup->found; address != nullptr; address = address->ai_next)
        addresses.push_back(address);
    if (peer.ipv4First)
        std::stable_sort(addresses.begin(), addresses.end(),
                         [](const addrinfo *a, const addrinfo *b) {
                             return a->ai_family == AF_INET && b->ai_family != AF_INET;
                         });
    for (const addrinfo *address : addresses) {
        eidkd::UniqueFd candidate(socket(address->ai_family,
                                         address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                         address->ai_protocol));
        if (!candidate.valid()) {
            ERR_raise_data(ERR_LIB_SYS, errno, "calling socket()");
            continue;
        }
        if (connect(candidate.get(), address->ai_addr, address->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                ERR_raise_data(ERR_LIB_SYS, errno, "connecting to %s",
                               AddressText(address).c_str());
                continue;
            }
            BoundedWait wait(std::string("connecting to the ") + peer.name + " at "
                                 + AddressText(address),
                             plan.limits.connectMs, plan.cancel);
            const BoundedWait::Outcome outcome = wait.ForSocket(candidate.get(), true);
            if (outcome != BoundedWait::Ready) {
                wait.LogEnd(outcome);
                if (outcome == BoundedWait::Cancelled)
                    break;
                continue;
            }
            int error = 0;
            socklen_t size = sizeof error;
            if (getsockopt(candidate.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
            if (error != 0) {
                ERR_raise_data(ERR_LIB_SYS, error, "connecting to %s",
                               AddressText(address).c_str());
                continue;
            }
        }
        if (peer.noDelay) {
            const int on = 1;
            setsockopt(candidate.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        return candidate;
    }
    return eidkd::UniqueFd();
}

// The proxy's reply as BIO_gets would give it line by line: a line ends
// after its line feed, or after kProxyLineSize - 1 bytes, or at the end of
// the stream. Nothing is read beyond the line asked for.
class ProxyReplyReader
{
public:
    ProxyReplyReader(int fd, BoundedWait &wait) : m_fd(fd), m_wait(wait) { }

    enum Result { Line, WaitEnded, TooLong };

    // One line into `line` (NUL-terminated), its length in `length` (0 at
    // the end of the stream or after an error). TooLong: the reply went past
    // kProxyReplyBytes; WaitEnded: the wait ended first (logged), with what
    // had come of the line in `line` and `length`.
    Result Gets(char *line, int &length)
    {
        length = 0;
        line[0] = '\0';
        while (length < kProxyLineSize - 1) {
            if (m_total >= kProxyReplyBytes)
                return TooLong;
            char c = 0;
            const ssize_t got = recv(m_fd, &c, 1, 0);
            if (got == 1) {
                ++m_total;
                line[length++] = c;
                line[length] = '\0';
                if (c == '\n')
                    break;
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                const BoundedWait::Outcome outcome = m_wait.ForSocket(m_fd, false);
                if (outcome == BoundedWait::Ready)
                    continue;
                m_wait.LogEnd(outcome);
                return WaitEnded;
            }
            break; // the end of the stream, or an error
        }
        return Line;
    }

private:
    int m_fd;
    BoundedWait &m_wait;
    size_t m_total = 0;
};

// Writes all of the request within the wait's bound; false when the
// connection refused it or the wait ended (logged).
bool SendAll(int fd, const std::string &request, BoundedWait &wait)
{
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t done = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (done > 0) {
            sent += static_cast<size_t>(done);
            continue;
        }
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            const BoundedWait::Outcome outcome = wait.ForSocket(fd, true);
            if (outcome == BoundedWait::Ready)
                continue;
            wait.LogEnd(outcome);
        }
        return false;
    }
    return true;
}

// Reads and drops the proxy's header lines up to the empty one; false when
// the reply is malformed: more than kProxyHeaderLines lines or
// kProxyReplyBytes bytes, or not over within the wait's bound.
bool SkipHeaderLines(ProxyReplyReader &reader)
{
    char line[kProxyLineSize];
    for (int lines = 0;; ++lines) {
        int length = 0;
        const ProxyReplyReader::Result result = reader.Gets(line, length);
        if (result == ProxyReplyReader::WaitEnded)
            return false;
        if (result == ProxyReplyReader::TooLong || (length > 2 && lines == kProxyHeaderLines)) {
            wxLogMessage("The proxy's reply has more than %d header lines or %d bytes",
                         kProxyHeaderLines, static_cast<int>(kProxyReplyBytes));
            return false;
        }
        if (length <= 2)
            return true;
    }
}

// The TLS handshake on the connection within the exchange bound. False when
// it fails (the wait's end logged); OpenSSL's queue holds the reason.
bool Handshake(BIO *connection, const ServicesConnectPlan &plan)
{
    BoundedWait wait("making the TLS handshake with the server", plan.limits.exchangeMs,
                     plan.cancel);
    for (;;) {
        if (BIO_do_handshake(connection) > 0)
            return true;
        if (!BIO_should_retry(connection))
            return false;
        const int fd = static_cast<int>(BIO_get_fd(connection, nullptr));
        const BoundedWait::Outcome outcome =
            fd < 0 ? BoundedWait::Failed : wait.ForSocket(fd, BIO_should_write(connection) != 0);
        if (outcome != BoundedWait::Ready) {
            wait.LogEnd(outcome);
            return false;
        }
    }
}

// The worker's part of OpenSslConnection: the TCP connection, directly or
// through the proxy, and the handshake. On failure `box` is the
// untranslated text to show; the record is written, except for a server
// refused on its fingerprint, whose record follows the box.
void ConnectToServer(const ServicesConnectPlan &plan, eidkd::BioPtr &connection, const char *&box)
{
    box = nullptr;
    if (plan.viaProxy) {
        if (!MyCardDeskFrame::OpenProxyTunnel(plan, connection, box))
            return;
    } else {
        // No server name indication is sent.
        char *host = nullptr, *port = nullptr;
        eidkd::UniqueFd socket;
        if (BIO_parse_hostserv(plan.server.c_str(), &host, &port, BIO_PARSE_PRIO_HOST) == 1
            && host != nullptr && port != nullptr)
            socket = init_client(host, port, Peer {"server", false, false, false}, plan);
        OPENSSL_free(host);
        OPENSSL_free(port);
        eidkd::BioPtr socketBio(socket.valid() ? BIO_new_socket(socket.get(), BIO_CLOSE) : nullptr);
        if (socketBio) {
            socket.release();
            connection.reset(BIO_new_ssl(plan.context, 1));
            if (connection)
                BIO_push(connection.get(), socketBio.release());
        }
    }
    if (connection && Handshake(connection.get(), plan))
        return;
    if (connection && RefusedByFingerprint(connection.get())) {
        // The mismatch alone is said: the queue's entries are dropped.
        ERR_clear_error();
        connection.reset();
        box = kFingerprintMismatch;
    } else {
        MyCardDeskFrame::LogOpenSSLError(kServerFailed);
        connection.reset();
        box = kServerFailed;
    }
}

} // namespace

eidkd::UniqueFd ConnectWithinBounds(const std::string &host, const std::string &port,
                                    bool proxy, const ServicesConnectPlan &plan)
{
    return init_client(host, port,
                       proxy ? Peer {"proxy", true, true, true}
                             : Peer {"status service", false, false, true},
                       plan);
}

bool MyCardDeskFrame::ReadObjectLabel(CK_OBJECT_HANDLE object, std::string &label)
{
    CK_FUNCTION_LIST_PTR functions = m_cryptoki->m_functionList;
    CK_ATTRIBUTE attribute = {CKA_LABEL, nullptr, 0};
    if (functions->C_GetAttributeValue(m_servicesSession, object, &attribute, 1) != CKR_OK
        || attribute.ulValueLen == 0 || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    // The label and its NUL must fit the buffer.
    if (attribute.ulValueLen >= kLabelBufferSize) {
        wxLogMessage("Label of %lu bytes is too long",
                     static_cast<unsigned long>(attribute.ulValueLen));
        return false;
    }
    char buffer[kLabelBufferSize] = {};
    attribute.pValue = buffer;
    if (functions->C_GetAttributeValue(m_servicesSession, object, &attribute, 1) != CKR_OK
        || attribute.ulValueLen == 0 || attribute.ulValueLen >= kLabelBufferSize)
        return false;
    label.assign(buffer, attribute.ulValueLen);
    return true;
}

bool MyCardDeskFrame::OpenSslConnection(CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE certificate)
{
    std::string keyLabel, certificateLabel;
    if (!ReadObjectLabel(privateKey, keyLabel) || !ReadObjectLabel(certificate, certificateLabel)) {
        Error(_("Missing label on Authentication private"));
        wxLogMessage("Missing label on Authentication private");
        return false;
    }
    // The labels' bytes go into the identifiers as they are, whatever the
    // locale.
    const std::string keyId = EngineObjectId(m_authSlot, keyLabel);
    const std::string certificateId = EngineObjectId(m_authSlot, certificateLabel);

    UiMethodPtr uiMethod(UI_create_method("CardDesk engine UI"));
    if (!uiMethod) {
        LogOpenSSLError("ENGINE_load_private_key failed");
        Error(_("Error while initializing SSL authentication"));
        return false;
    }
    UI_method_set_opener(uiMethod.get(), UI_method_get_opener(UI_OpenSSL()));
    UI_method_set_closer(uiMethod.get(), UI_method_get_closer(UI_OpenSSL()));
    UI_method_set_reader(uiMethod.get(), ssl_ui_reader);
    UI_method_set_writer(uiMethod.get(), ssl_ui_writer);

    EngineCallbackData callbackData = {nullptr, "pin"};
    eidkd::EvpPkeyPtr key(
        ENGINE_load_private_key(m_engine, keyId.c_str(), uiMethod.get(), &callbackData));
    if (!key) {
        LogOpenSSLError("ENGINE_load_private_key failed");
        Error(_("Error while initializing SSL authentication"));
        return false;
    }
    LoadCertParameters parameters = {certificateId.c_str(), nullptr};
    if (!ENGINE_ctrl_cmd(m_engine, "LOAD_CERT_CTRL", 0, &parameters, nullptr, 0)
        || parameters.certificate == nullptr) {
        X509_free(parameters.certificate);
        LogOpenSSLError("ENGINE_ctrl_cmd LOAD_CERT_CTRL failed");
        Error(_("Error while initializing SSL authentication"));
        return false;
    }
    eidkd::X509Ptr clientCertificate(parameters.certificate);
    ServicesStepEnd("key and certificate");

    eidkd::SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    bool usable = context != nullptr;
    if (usable) {
        // What is received (an APDU list may carry a PIN) is cleansed from
        // the record buffer once read.
        SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_TLSv1_3
                                               | SSL_OP_NO_SSLv3 | SSL_OP_CLEANSE_PLAINTEXT);
        SSL_CTX_set1_client_sigalgs_list(context.get(), kClientSigalgs);
        SSL_CTX_set_security_level(context.get(), 0);
        X509_STORE *store = SSL_CTX_get_cert_store(context.get());
        X509_STORE_add_cert(store, m_serverCaCert);
        X509_STORE_add_cert(store, m_rootCaCert);
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, VerifyServer);
        usable = SSL_CTX_use_certificate(context.get(), clientCertificate.get()) == 1
                 && SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1
                 && SSL_CTX_check_private_key(context.get()) == 1;
    }
    if (!usable) {
        LogOpenSSLError("Failed to use the authentication key in the SSL engine");
        Error(_("Failed to use the authentication key in the SSL engine"));
        return false;
    }

    // The value's length decides whether the server's fingerprint is checked,
    // on characters whatever the locale; once it is on, a value that does not
    // parse matches no certificate.
    wxString hashSetting;
    const bool hashGiven = m_systemConfig->Read(kServerHashKey, &hashSetting);
    const bool fingerprintChecked = hashSetting.length() == 40 || hashSetting.length() == 41;
    ServerFingerprint expected;
    if (fingerprintChecked) {
        const wxScopedCharBuffer utf8 = hashSetting.utf8_str();
        expected = ParseServerFingerprint(std::string(utf8.data(), utf8.length()));
        if (expected.state == ServerFingerprint::Off)
            expected.state = ServerFingerprint::Invalid;
        // Kept for the handshake's check of the server; should it not be
        // kept, the check after the handshake still refuses the server.
        PinFingerprint(context.get(), expected);
    }

    wxString serverInfo;
    if (m_systemConfig->Read(kServerInfoKey, &serverInfo))
        m_defaultServer = std::string(serverInfo.mb_str());

    std::atomic<bool> cancel {false};
    ServicesConnectPlan plan;
    plan.context = context.get();
    plan.server = m_defaultServer;
    plan.limits = ReadServicesWaitLimits(m_systemConfig);
    plan.cancel = &cancel;
    plan.viaProxy = m_userConfig->HasEntry(kProxyInfoKey);
    if (plan.viaProxy) {
        wxString value;
        m_userConfig->Read(kProxyInfoKey, &value);
        // A value without a host or a port is refused like a malformed one.
        if (!ParseProxyInfo(std::string(value.mb_str()), plan.proxyHost, plan.proxyPort)) {
            LogOpenSSLError("Failed to parse proxy configuration");
            Error(_("Failed to parse proxy configuration"));
            return false;
        }
    }

    ServicesStepEnd("TLS context");
    eidkd::BioPtr connection;
    const char *box = nullptr;
    const bool cancelled = RunServicesWork(
        this, cancel, [&plan, &connection, &box] { ConnectToServer(plan, connection, box); });
    ServicesStepEnd("connection and handshake");
    if (cancelled && box == nullptr) {
        // Connected just as the user cancelled: the user's choice holds.
        wxLogMessage("Request canceled by user");
        LogOpenSSLError(kServerFailed);
        connection.reset();
        box = kServerFailed;
    }
    if (box == nullptr && fingerprintChecked) {
        SSL *ssl = nullptr;
        BIO_get_ssl(connection.get(), &ssl);
        eidkd::X509Ptr peer(ssl != nullptr ? SSL_get1_peer_certificate(ssl) : nullptr);
        if (!HasFingerprint(peer.get(), expected)) {
            connection.reset();
            box = kFingerprintMismatch;
        }
    }
    if (box != nullptr) {
        Error(wxGetTranslation(box));
        if (box == kFingerprintMismatch)
            wxLogMessage("%s", kFingerprintMismatch);
        return false;
    }
    if (hashGiven && !fingerprintChecked)
        wxLogMessage("Services/ServerHash of %d characters: the server's fingerprint is not "
                     "checked",
                     static_cast<int>(hashSetting.length()));

    g_sslConnection = connection.release();
    g_sslContext = context.release();
    return true;
}

bool MyCardDeskFrame::OpenProxyTunnel(const ServicesConnectPlan &plan, eidkd::BioPtr &connection,
                                      const char *&box)
{
    eidkd::UniqueFd proxy =
        init_client(plan.proxyHost, plan.proxyPort, Peer {"proxy", true, true, true}, plan);
    if (!proxy.valid()) {
        LogOpenSSLError("Failed to establish a secure connection to the proxy");
        box = wxTRANSLATE("Failed to establish a secure connection to the proxy");
        return false;
    }
    ERR_clear_error();

    // The request and the whole reply share one bound. What the proxy sends
    // after its empty line is not read.
    BoundedWait wait("waiting for the proxy's reply to CONNECT", plan.limits.proxyReplyMs,
                     plan.cancel);
    ProxyReplyReader reader(proxy.get(), wait);
    char line[kProxyLineSize] = {};
    int length = 0;
    bool replied = SendAll(proxy.get(), "CONNECT " + plan.server + " HTTP/1.0\r\n\r\n", wait);
    if (replied)
        replied = reader.Gets(line, length) != ProxyReplyReader::WaitEnded;
    // A status line cut short by the bound counts for what had come of it;
    // it may not open the tunnel.
    const ProxyStatusLine reply = replied ? JudgeProxyStatusLine(line, length)
                                          : ProxyStatusLine {ProxyReply::Insufficient, {}};
    bool tunnelled = false;
    switch (reply.verdict) {
    case ProxyReply::Insufficient:
        wxLogMessage("HTTP CONNECT failed, insufficient response from proxy (got %d octets)",
                     std::max(length, 0));
        box = wxTRANSLATE("HTTP CONNECT failed, insufficient response from proxy");
        break;
    case ProxyReply::Incorrect:
        wxLogMessage("%s", kProxyIncorrect);
        box = kProxyIncorrect;
        break;
    case ProxyReply::Refused: {
        wxString status = wxString::FromUTF8(reply.status.data(), reply.status.size());
        status.Trim();
        wxLogMessage("HTTP CONNECT failed: %s", status);
        box = wxTRANSLATE("HTTP CONNECT failed");
        SkipHeaderLines(reader);
        break;
    }
    case ProxyReply::Established:
        wxLogMessage("Proxy connection succeeded");
        tunnelled = SkipHeaderLines(reader);
        if (!tunnelled) {
            wxLogMessage("%s", kProxyIncorrect);
            box = kProxyIncorrect;
        }
        break;
    }
    if (!tunnelled)
        return false;

    // The TLS connection to the server through the tunnel.
    eidkd::BioPtr socketBio(BIO_new_socket(proxy.get(), BIO_CLOSE));
    if (socketBio)
        proxy.release();
    eidkd::BioPtr ssl(socketBio ? BIO_new_ssl(plan.context, 1) : nullptr);
    if (!ssl) {
        LogOpenSSLError(kServerFailed);
        box = kServerFailed;
        return false;
    }
    BIO_push(ssl.get(), socketBio.release());
    connection = std::move(ssl);
    return true;
}
