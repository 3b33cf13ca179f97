// The TLS connection to the services server, its client side authenticated
// with the card's authentication key and certificate through the card's
// engine. The server is checked against the two compiled-in CA certificates
// and, when the system-wide settings give one, the fingerprint of its
// certificate.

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
#include <string>
#include <vector>

namespace {

constexpr CK_ULONG kLabelBufferSize = 1024;
constexpr int kProxyLineSize = 8192;
const char kClientSigalgs[] =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:RSA+SHA256:RSA+SHA384:RSA+SHA512";
const char kServerInfoKey[] = "Services/ServerInfo";
const char kServerHashKey[] = "Services/ServerHash";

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

// The engine's name of a key or certificate: "slot_%d-label_%s".
std::string EngineObjectId(CK_SLOT_ID slot, const std::string &label)
{
    return "slot_" + std::to_string(static_cast<int>(slot)) + "-label_" + label;
}

// A TCP connection to the proxy: its IPv4 addresses first, then its IPv6
// ones; the first that connects is used, with Nagle's algorithm off.
eidkd::UniqueFd init_client(const std::string &host, const std::string &port)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is a number; a service name is never looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
        return eidkd::UniqueFd();
    std::vector<const addrinfo *> addresses;
    for (const addrinfo *address = found; address != nullptr; address = address->ai_next)
        addresses.push_back(address);
    std::stable_sort(addresses.begin(), addresses.end(), [](const addrinfo *a, const addrinfo *b) {
        return a->ai_family == AF_INET && b->ai_family != AF_INET;
    });
    eidkd::UniqueFd connected;
    for (const addrinfo *address : addresses) {
        eidkd::UniqueFd candidate(
            socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
        if (!candidate.valid()
            || connect(candidate.get(), address->ai_addr, address->ai_addrlen) != 0)
            continue;
        const int on = 1;
        setsockopt(candidate.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        connected = std::move(candidate);
        break;
    }
    freeaddrinfo(found);
    return connected;
}

// Reads and drops the proxy's header lines up to the empty one.
void SkipHeaderLines(BIO *buffer)
{
    char line[kProxyLineSize];
    while (BIO_gets(buffer, line, sizeof line) > 2) { }
}

} // namespace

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
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
        usable = SSL_CTX_use_certificate(context.get(), clientCertificate.get()) == 1
                 && SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1
                 && SSL_CTX_check_private_key(context.get()) == 1;
    }
    if (!usable) {
        LogOpenSSLError("Failed to use the authentication key in the SSL engine");
        Error(_("Failed to use the authentication key in the SSL engine"));
        return false;
    }

    wxString serverInfo;
    if (m_systemConfig->Read(kServerInfoKey, &serverInfo))
        m_defaultServer = std::string(serverInfo.mb_str());

    eidkd::BioPtr connection;
    if (m_userConfig->HasEntry(kProxyInfoKey)) {
        if (!OpenProxyTunnel(context.get(), connection))
            return false;
    } else {
        // No server name indication is sent.
        connection.reset(BIO_new_ssl_connect(context.get()));
        if (connection)
            BIO_set_conn_hostname(connection.get(), m_defaultServer.c_str());
    }

    if (!connection || BIO_do_connect(connection.get()) < 1) {
        LogOpenSSLError("Failed to establish a secure connection to the server");
        connection.reset();
        context.reset();
        Error(_("Failed to establish a secure connection to the server"));
        return false;
    }

    wxString hashSetting;
    const bool hashGiven = m_systemConfig->Read(kServerHashKey, &hashSetting);
    if (hashSetting.length() != 40 && hashSetting.length() != 41) {
        if (hashGiven)
            wxLogMessage("Services/ServerHash of %d characters: the server's fingerprint is not "
                         "checked",
                         static_cast<int>(hashSetting.length()));
    } else {
        // Decided on characters, whatever the locale; the length has switched
        // the check on, so a value that does not parse is a mismatch.
        const wxScopedCharBuffer utf8 = hashSetting.utf8_str();
        ServerFingerprint expected =
            ParseServerFingerprint(std::string(utf8.data(), utf8.length()));
        if (expected.state == ServerFingerprint::Off)
            expected.state = ServerFingerprint::Invalid;
        SSL *ssl = nullptr;
        BIO_get_ssl(connection.get(), &ssl);
        eidkd::X509Ptr peer(ssl != nullptr ? SSL_get1_peer_certificate(ssl) : nullptr);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        const bool digested = peer && X509_digest(peer.get(), EVP_sha1(), digest, &length) == 1;
        if (!digested || !FingerprintMatches(expected, digest, length)) {
            Error(_("Server's certificate fingerprint mismatch"));
            wxLogMessage("Server's certificate fingerprint mismatch");
            return false;
        }
    }

    g_sslConnection = connection.release();
    g_sslContext = context.release();
    return true;
}

bool MyCardDeskFrame::OpenProxyTunnel(SSL_CTX *context, eidkd::BioPtr &connection)
{
    wxString value;
    m_userConfig->Read(kProxyInfoKey, &value);
    std::string host, port;
    // A value without a host or a port is refused like a malformed one.
    if (!ParseProxyInfo(std::string(value.mb_str()), host, port)) {
        LogOpenSSLError("Failed to parse proxy configuration");
        Error(_("Failed to parse proxy configuration"));
        return false;
    }
    eidkd::UniqueFd proxy = init_client(host, port);
    if (!proxy.valid()) {
        LogOpenSSLError("Failed to establish a secure connection to the proxy");
        Error(_("Failed to establish a secure connection to the proxy"));
        return false;
    }
    ERR_clear_error();

    // The socket BIO closes the socket; the buffering BIO on top of it reads
    // the proxy's reply line by line and goes before the TLS starts.
    eidkd::BioPtr socketBio(BIO_new_socket(proxy.get(), BIO_CLOSE));
    if (!socketBio) {
        LogOpenSSLError("Failed to establish a secure connection to the proxy");
        Error(_("Failed to establish a secure connection to the proxy"));
        return false;
    }
    proxy.release();
    eidkd::BioPtr buffer(BIO_new(BIO_f_buffer()));
    if (!buffer) {
        LogOpenSSLError("Failed to establish a secure connection to the proxy");
        Error(_("Failed to establish a secure connection to the proxy"));
        return false;
    }
    BIO_push(buffer.get(), socketBio.get());
    BIO_printf(buffer.get(), "CONNECT %s HTTP/1.0\r\n\r\n", m_defaultServer.c_str());
    (void)BIO_flush(buffer.get());

    char line[kProxyLineSize] = {};
    const int length = BIO_gets(buffer.get(), line, sizeof line);
    const ProxyStatusLine reply = JudgeProxyStatusLine(line, length);
    bool tunnelled = false;
    switch (reply.verdict) {
    case ProxyReply::Insufficient:
        wxLogMessage("HTTP CONNECT failed, insufficient response from proxy (got %d octets)",
                     std::max(length, 0));
        Error(_("HTTP CONNECT failed, insufficient response from proxy"));
        break;
    case ProxyReply::Incorrect:
        wxLogMessage("HTTP CONNECT failed, incorrect response from proxy");
        Error(_("HTTP CONNECT failed, incorrect response from proxy"));
        break;
    case ProxyReply::Refused: {
        wxString status = wxString::FromUTF8(reply.status.data(), reply.status.size());
        status.Trim();
        wxLogMessage("HTTP CONNECT failed: %s", status);
        Error(_("HTTP CONNECT failed"));
        SkipHeaderLines(buffer.get());
        break;
    }
    case ProxyReply::Established:
        wxLogMessage("Proxy connection succeeded");
        SkipHeaderLines(buffer.get());
        tunnelled = true;
        break;
    }
    (void)BIO_flush(buffer.get());
    BIO_pop(buffer.get());
    buffer.reset();
    if (!tunnelled)
        return false;

    // The TLS connection to the server through the tunnel.
    eidkd::BioPtr ssl(BIO_new_ssl(context, 1));
    if (!ssl) {
        LogOpenSSLError("Failed to establish a secure connection to the server");
        Error(_("Failed to establish a secure connection to the server"));
        return false;
    }
    BIO_push(ssl.get(), socketBio.release());
    connection = std::move(ssl);
    return true;
}
