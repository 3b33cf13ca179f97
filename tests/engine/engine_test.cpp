// The card engine loaded the way CardDesk loads it, with the module shared.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "testbed_card.h"

using namespace testbed;

namespace {

// Identifier that LIST_ADD registers the engine under, and by which StartEngine finds it again on
// a later start.
const std::string kEngineId = "eidkd";

// The shared object inside the staged installation named by EIDKD_PREFIX.
std::string EnginePath()
{
    return Env("EIDKD_PREFIX") + "/lib/eidkd_engine.so";
}

// The dynamic-engine sequence of the program's engine start-up; a second
// start finds the engine by its identifier and re-enumerates.
ENGINE *StartEngine()
{
    // A found engine is asked to RE_ENUMERATE, so it rescans the module. If that fails, the
    // reference from ENGINE_by_id is released and null returned.
    if (ENGINE *e = ENGINE_by_id(kEngineId.c_str())) {
        if (!ENGINE_ctrl_cmd(e, "RE_ENUMERATE", 0, nullptr, nullptr, 0)) {
            ENGINE_free(e);
            return nullptr;
        }
        return e;
    }
    // The failed lookup leaves an entry on OpenSSL's error queue; clearing it keeps it from
    // showing up under a later, unrelated failure.
    ERR_clear_error();
    ENGINE *dyn = ENGINE_by_id("dynamic");
    if (!dyn)
        return nullptr;
    std::string so = EnginePath(), module = ModulePath();
    // SO_PATH and ID must precede LOAD, and LIST_ADD "1" puts the engine on OpenSSL's list so
    // ENGINE_by_id finds it later. MODULE_PATH comes after LOAD because only the loaded engine
    // knows that command. The first failing step ends the chain.
    bool ok = ENGINE_ctrl_cmd_string(dyn, "SO_PATH", so.c_str(), 0)
              && ENGINE_ctrl_cmd_string(dyn, "ID", kEngineId.c_str(), 0)
              && ENGINE_ctrl_cmd_string(dyn, "LIST_ADD", "1", 0)
              && ENGINE_ctrl_cmd_string(dyn, "LOAD", nullptr, 0)
              && ENGINE_ctrl_cmd_string(dyn, "MODULE_PATH", module.c_str(), 0);
    if (!ok) {
        ENGINE_free(dyn);
        return nullptr;
    }
    // A fresh reference by identifier outlives the dynamic engine's handle, which is released
    // straight after.
    ENGINE *e = ENGINE_by_id(kEngineId.c_str());
    ENGINE_free(dyn);
    if (!e)
        return nullptr;
    // ENGINE_set_default with ENGINE_METHOD_ALL is what DefaultForAllLeavesSoftwareKeysToOpenSsl
    // checks: it must not take RSA, EC, digests or ciphers away from OpenSSL.
    if (!ENGINE_init(e) || !ENGINE_set_default(e, ENGINE_METHOD_ALL)) {
        ENGINE_free(e);
        return nullptr;
    }
    return e;
}

// A UI method that answers every PIN request with |g_uiAnswer| and counts them.
int g_uiRequests = 0;
// Empty means refuse: UiRead then fails the request, so the engine gets no PIN. SetUp clears it
// and the counter before each test.
std::string g_uiAnswer;

// Only prompt and verify strings count as PIN requests; other string types are accepted without an
// answer. UI_set_result returns 0 on success, which becomes the reader's 1.
int UiRead(UI *ui, UI_STRING *uis)
{
    if (UI_get_string_type(uis) == UIT_PROMPT || UI_get_string_type(uis) == UIT_VERIFY) {
        ++g_uiRequests;
        if (g_uiAnswer.empty())
            return 0;
        return UI_set_result(ui, uis, g_uiAnswer.c_str()) == 0 ? 1 : 0;
    }
    return 1;
}
// Every message to the user is swallowed, so no prompt text reaches the test output.
int UiWrite(UI *, UI_STRING *)
{
    return 1;
}

// Owns the UI method for one fixture; LoadKey passes it to the engine as ui.m.
struct UiMethod {
    UI_METHOD *m = UI_create_method("engine test");
    UiMethod()
    {
        UI_method_set_reader(m, UiRead);
        UI_method_set_writer(m, UiWrite);
    }
    ~UiMethod() { UI_destroy_method(m); }
};

// Argument of LOAD_CERT_CTRL: the identifier goes in the first field, and after the call the test
// takes the certificate from the second.
struct CertParams {
    const char *s_slot_cert_id;
    X509 *cert;
};

// For example, slot 3 and "Authentication Key" give "slot_3-label_Authentication Key".
std::string Id(CK_SLOT_ID slot, const std::string &label)
{
    return "slot_" + std::to_string(slot) + "-label_" + label;
}

// The first i2d_X509 call with null only measures; the second writes into the buffer through p.
std::vector<unsigned char> Der(X509 *x)
{
    std::vector<unsigned char> out(static_cast<size_t>(i2d_X509(x, nullptr)));
    unsigned char *p = out.data();
    i2d_X509(x, &p);
    return out;
}

// Returns null when the file does not parse as a DER certificate.
X509 *CertFromFile(const std::string &path)
{
    auto der = ReadFile(path);
    const unsigned char *p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Signs a fixed message with SHA-256 through the key and checks the signature with the
// certificate's public key. True only when both steps succeed, that is, when key and certificate
// belong together. Both sides include the message's trailing NUL.
bool SignsLike(EVP_PKEY *key, X509 *cert)
{
    const char msg[] = "engine test message";
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t len = 0;
    std::vector<unsigned char> sig;
    bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1
              && EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(msg),
                                sizeof msg)
                     == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char *>(msg),
                            sizeof msg)
             == 1;
        sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return false;
    EVP_PKEY *pub = X509_get_pubkey(cert);
    ctx = EVP_MD_CTX_new();
    ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub) == 1
         && EVP_DigestVerify(ctx, sig.data(), sig.size(),
                             reinterpret_cast<const unsigned char *>(msg), sizeof msg)
                == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pub);
    return ok;
}

struct EngineTest : ::testing::Test {
    std::unique_ptr<VirtualCard> card;
    std::unique_ptr<Module> p11;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    ENGINE *engine = nullptr;
    UiMethod ui;

    // The UI callbacks are free functions, so their shared state is reset per test here.
    void SetUp() override
    {
        g_uiRequests = 0;
        g_uiAnswer.clear();
    }
    // The slot is found by the reader's name. As a helper, a failing ASSERT here returns only from
    // Start, not from the calling test.
    void Start(const std::string &profile, int reader = 0)
    {
        card = std::make_unique<VirtualCard>(profile, reader);
        p11 = std::make_unique<Module>();
        slot = p11->SlotOf(kReaders[reader].name);
        ASSERT_NE(slot, CK_UNAVAILABLE_INFORMATION);
    }
    // As the program does before it asks the engine for the key.
    void LoginPin1(const std::string &pin = "1234")
    {
        session = p11->Open(slot);
        ASSERT_EQ(p11->Login(session, CKU_USER, pin), CKR_OK);
    }
    // Returns a new key the caller frees, or null.
    EVP_PKEY *LoadKey(const std::string &label)
    {
        return ENGINE_load_private_key(engine, Id(slot, label).c_str(), ui.m, nullptr);
    }
    // Null when the control fails; otherwise the caller owns the returned certificate.
    X509 *LoadCert(const std::string &label)
    {
        std::string id = Id(slot, label);
        CertParams params = {id.c_str(), nullptr};
        if (!ENGINE_ctrl_cmd(engine, "LOAD_CERT_CTRL", 0, &params, nullptr, 0))
            return nullptr;
        return params.cert;
    }
    // Releases the engine reference first, then the module, then the virtual card.
    void TearDown() override
    {
        if (engine)
            ENGINE_free(engine);
        p11.reset();
        card.reset();
    }
};

TEST_F(EngineTest, KeyAndCertificateOfALoggedInCardWithoutAPrompt)
{
    Start("token-ilsa");
    engine = StartEngine();
    ASSERT_NE(engine, nullptr);
    LoginPin1();
    X509 *cert = LoadCert("Authentication Certificate");
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(Der(cert), ReadFile(PkiFile("cards/ilsa-dravek/auth.der")));
    EVP_PKEY *key = LoadKey("Authentication Key");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(g_uiRequests, 0);
    EXPECT_TRUE(SignsLike(key, cert));
    EVP_PKEY_free(key);
    X509_free(cert);
    // Unknown labels and malformed identifiers give nothing.
    EXPECT_EQ(LoadKey("No Such Key"), nullptr);
    // An identifier without its "slot_<n>-" part.
    EXPECT_EQ(ENGINE_load_private_key(engine, "label_Authentication Key", ui.m, nullptr), nullptr);
    EXPECT_EQ(LoadCert("No Such Certificate"), nullptr);
    // Clears the errors of the refused loads so they do not surface in a later test.
    ERR_clear_error();
}

// EIDKD_ENGINE_FAIL is set just before the loads and removed right after, so it affects only this
// case. "key" and "cert" refuse one item each, "cert,key" refuses both, and "keys,certs" matches
// neither word, so both load. The free calls also take null.
TEST_F(EngineTest, FailureSwitchRefusesTheKeyOrTheCertificate)
{
    Start("token-ilsa");
    engine = StartEngine();
    ASSERT_NE(engine, nullptr);
    LoginPin1();
    struct Case {
        const char *value;
        bool key;
        bool cert;
    };
    for (const Case c : {Case {"key", false, true}, Case {"cert", true, false},
                         Case {"cert,key", false, false}, Case {"keys,certs", true, true}}) {
        SCOPED_TRACE(c.value);
        setenv("EIDKD_ENGINE_FAIL", c.value, 1);
        EVP_PKEY *key = LoadKey("Authentication Key");
        X509 *cert = LoadCert("Authentication Certificate");
        unsetenv("EIDKD_ENGINE_FAIL");
        EXPECT_EQ(key != nullptr, c.key);
        EXPECT_EQ(cert != nullptr, c.cert);
        EVP_PKEY_free(key);
        X509_free(cert);
    }
    ERR_clear_error();
}

TEST_F(EngineTest, EcKey)
{
    Start("token-ec");
    engine = StartEngine();
    ASSERT_NE(engine, nullptr);
    LoginPin1();
    X509 *cert = LoadCert("Authentication Certificate");
    EVP_PKEY *key = LoadKey("Authentication Key");
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(SignsLike(key, cert));
    EVP_PKEY_free(key);
    X509_free(cert);
}

// Without a login the first load asks the UI once and, getting no PIN, returns null. With "1234"
// answered it loads, and the key is checked against the certificate file, not the engine.
TEST_F(EngineTest, NotLoggedInTheUiIsAsked)
{
    Start("token-ilsa");
    engine = StartEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(LoadKey("Authentication Key"), nullptr); // no PIN from the UI
    EXPECT_EQ(g_uiRequests, 1);
    g_uiAnswer = "1234";
    EVP_PKEY *key = LoadKey("Authentication Key");
    ASSERT_NE(key, nullptr);
    X509 *cert = CertFromFile(PkiFile("cards/ilsa-dravek/auth.der"));
    EXPECT_TRUE(SignsLike(key, cert));
    X509_free(cert);
    EVP_PKEY_free(key);
    ERR_clear_error();
}

// None of these getters may report an engine. A software RSA key must still sign as usual; a bare
// certificate holding just its public key is enough for SignsLike.
TEST_F(EngineTest, DefaultForAllLeavesSoftwareKeysToOpenSsl)
{
    Start("token-ilsa");
    engine = StartEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(ENGINE_get_default_RSA(), nullptr);
    EXPECT_EQ(ENGINE_get_default_EC(), nullptr);
    EXPECT_EQ(ENGINE_get_digest_engine(NID_sha256), nullptr);
    EXPECT_EQ(ENGINE_get_cipher_engine(NID_aes_128_cbc), nullptr);
    EXPECT_EQ(ENGINE_get_pkey_meth_engine(EVP_PKEY_RSA), nullptr);
    EVP_PKEY *soft = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    ASSERT_NE(soft, nullptr);
    X509 *cert = X509_new();
    X509_set_pubkey(cert, soft);
    EXPECT_TRUE(SignsLike(soft, cert));
    X509_free(cert);
    EVP_PKEY_free(soft);
}

// Logout, close, module release and card reinsertion stand in for the program's reload. The second
// StartEngine must return the same engine pointer; its extra reference is freed at once. Logging
// in again must then serve key and certificate without a PIN prompt.
TEST_F(EngineTest, ReEnumerateAfterTheModuleWasReloaded)
{
    Start("token-ilsa");
    engine = StartEngine();
    ASSERT_NE(engine, nullptr);
    LoginPin1();
    EVP_PKEY *key = LoadKey("Authentication Key");
    ASSERT_NE(key, nullptr);
    EVP_PKEY_free(key);
    // After a run of services: logout, finalise, unload, load, initialise.
    p11->get()->C_Logout(session);
    p11->get()->C_CloseSession(session);
    p11.reset();
    card->Remove();
    card->Insert();
    p11 = std::make_unique<Module>();
    slot = p11->SlotOf(kReaders[0].name);
    ENGINE *again = StartEngine(); // finds "eidkd" and re-enumerates
    ASSERT_EQ(again, engine);
    ENGINE_free(again);
    LoginPin1();
    key = LoadKey("Authentication Key");
    ASSERT_NE(key, nullptr);
    X509 *cert = LoadCert("Authentication Certificate");
    ASSERT_NE(cert, nullptr);
    EXPECT_TRUE(SignsLike(key, cert));
    EXPECT_EQ(g_uiRequests, 0);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// openssl s_server requiring a client certificate from the card CA.
struct Server {
    // Stays -1 unless fork succeeded; the destructor signals only a positive pid.
    pid_t pid = -1;
    int port = 0;
    // Read end of the pipe carrying the child's stdout and stderr; output accumulates what WaitFor
    // has read from it.
    int out = -1;
    std::string output;
    TempDir dir;

    // Writes the client CA bundle, then binds port 0 on loopback to have the kernel pick a free
    // port, and closes that socket so s_server can take it. The child sends its output into the
    // pipe and execs openssl, exiting 127 if exec fails. The parent closes the write end so reads
    // see EOF once the child ends, then waits for "ACCEPT".
    bool Start()
    {
        // The card CA and the root above it.
        std::string ca = dir.path() + "/client-ca.pem";
        {
            auto a = ReadFile(PkiFile("ca/card-ca.pem")), b = ReadFile(PkiFile("ca/root-ca.pem"));
            FILE *f = fopen(ca.c_str(), "wb");
            if (!f)
                return false;
            fwrite(a.data(), 1, a.size(), f);
            fwrite(b.data(), 1, b.size(), f);
            fclose(f);
        }
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
            || getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        close(s);
        int pipefd[2];
        if (pipe(pipefd) != 0)
            return false;
        std::string cert = PkiFile("server/server.pem"), key = PkiFile("server/server.key.pem"),
                    accept = "127.0.0.1:" + std::to_string(port);
        pid = fork();
        if (pid == 0) {
            dup2(pipefd[1], 1);
            dup2(pipefd[1], 2);
            close(pipefd[0]);
            // -Verify 1 makes a client certificate mandatory, SECLEVEL=0 and -auth_level 0 admit
            // weak test keys, -naccept 1 ends the server after one connection, and -www answers
            // with a status page.
            execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
                   cert.c_str(), "-key", key.c_str(), "-CAfile", ca.c_str(), "-Verify", "1",
                   "-verify_return_error", "-tls1_2", "-cipher", "DEFAULT:@SECLEVEL=0",
                   "-auth_level", "0", "-naccept", "1", "-www", nullptr);
            _exit(127);
        }
        close(pipefd[1]);
        out = pipefd[0];
        return WaitFor("ACCEPT");
    }
    // Polls in 100 ms select steps for up to 10 seconds, stopping early on EOF or a read error.
    // The result is whether the text appears anywhere in what has been read so far.
    bool WaitFor(const std::string &text)
    {
        char buf[512];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (output.find(text) == std::string::npos
               && std::chrono::steady_clock::now() < deadline) {
            fd_set r;
            FD_ZERO(&r);
            FD_SET(out, &r);
            timeval tv {0, 100000};
            if (select(out + 1, &r, nullptr, nullptr, &tv) > 0) {
                ssize_t n = read(out, buf, sizeof buf);
                if (n <= 0)
                    break;
                output.append(buf, static_cast<size_t>(n));
            }
        }
        return output.find(text) != std::string::npos;
    }
    ~Server()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
};

// The client verifies the server against the server CA, then presents the card's certificate with
// the engine key. SSL_CTX_check_private_key confirms that the two match before connecting.
TEST_F(EngineTest, TlsHandshakeWithTheCardKey)
{
    Start("token-ilsa");
    engine = StartEngine();
    ASSERT_NE(engine, nullptr);
    LoginPin1();
    EVP_PKEY *key = LoadKey("Authentication Key");
    X509 *cert = LoadCert("Authentication Certificate");
    ASSERT_NE(key, nullptr);
    ASSERT_NE(cert, nullptr);
    Server server;
    ASSERT_TRUE(server.Start()) << server.output;

    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // Disabling TLS 1.3 matches the server's -tls1_2, and the sigalgs list limits what the client
    // signs with to SHA-2 ECDSA and RSA.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_TLSv1_3 | SSL_OP_NO_SSLv3);
    SSL_CTX_set1_client_sigalgs_list(
        ctx, "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:RSA+SHA256:RSA+SHA384:RSA+SHA512");
    SSL_CTX_set_security_level(ctx, 0);
    X509 *serverCa = CertFromFile(PkiFile("ca/server-ca.der"));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), serverCa);
    X509_free(serverCa);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
    ASSERT_EQ(SSL_CTX_check_private_key(ctx), 1);
    BIO *bio = BIO_new_ssl_connect(ctx);
    std::string address = "127.0.0.1:" + std::to_string(server.port);
    BIO_set_conn_hostname(bio, address.c_str());
    int connected = BIO_do_connect(bio);
    if (connected != 1)
        ERR_print_errors_fp(stderr);
    ASSERT_EQ(connected, 1);
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    // Sends the request without its terminating NUL; the read loop then runs until the server
    // closes the connection.
    ASSERT_GT(BIO_write(bio, request, sizeof request - 1), 0);
    std::string page;
    char buf[1024];
    int n;
    while ((n = BIO_read(bio, buf, sizeof buf)) > 0)
        page.append(buf, static_cast<size_t>(n));
    SSL *ssl = nullptr;
    BIO_get_ssl(bio, &ssl);
    EXPECT_STREQ(SSL_get_version(ssl), "TLSv1.2");
    // The server's status page shows the client certificate it verified.
    EXPECT_NE(page.find("Ilsa Dravek"), std::string::npos) << page.substr(0, 2000);
    BIO_free_all(bio);
    SSL_CTX_free(ctx);
    EVP_PKEY_free(key);
    X509_free(cert);
}

} // namespace
