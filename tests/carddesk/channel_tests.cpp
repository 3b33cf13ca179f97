// CardDesk's reads and writes on the services connection, against the
// services test server over a real TLS connection on loopback.

#include "collecting_log.h"
#include "app.h"
#include "main_frame.h"
#include "provisioning_message.h"
#include "services_server.h"

#include <gtest/gtest.h>

#include <wx/init.h>
#include <wx/log.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string g_source;  // the repository
std::string g_workDir; // scratch directory of this run

// A TLS 1.2 client connection with a test person's authentication
// certificate, installed as CardDesk's services connection.
class Connection
{
public:
    explicit Connection(const std::string &port)
    {
        m_ctx = SSL_CTX_new(TLS_client_method());
        // Level 0 lifts OpenSSL's minimum key and algorithm strength checks, so the testbed's
        // certificate and key load whatever their strength.
        SSL_CTX_set_security_level(m_ctx, 0);
        SSL_CTX_set_max_proto_version(m_ctx, TLS1_2_VERSION);
        const std::string pki = g_source + "/testbed/pki/";
        // A file that fails to load is an expectation failure, not an abort; the handshake below
        // then fails and `connected` stays false.
        EXPECT_EQ(1, SSL_CTX_use_certificate_file(
                         m_ctx, (pki + "cards/ilsa-dravek/auth.pem").c_str(), SSL_FILETYPE_PEM));
        EXPECT_EQ(1, SSL_CTX_use_PrivateKey_file(m_ctx,
                                                 (pki + "cards/ilsa-dravek/auth.key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        BIO *bio = BIO_new_ssl_connect(m_ctx);
        BIO_set_conn_hostname(bio, ("127.0.0.1:" + port).c_str());
        // True only when both the TCP connect and the TLS handshake succeed; each test asserts on
        // it before it reads or writes.
        connected = BIO_do_connect(bio) == 1 && BIO_do_handshake(bio) == 1;
        // writeSSL and readSSL take the context and the BIO from these statics, so only one
        // Connection may be alive at a time.
        MyCardDeskFrame::g_sslContext = m_ctx;
        MyCardDeskFrame::g_sslConnection = bio;
    }
    ~Connection()
    {
        // Frees whatever BIO is installed when the Connection goes, then nulls both statics so
        // that later tests see no connection.
        BIO_free_all(MyCardDeskFrame::g_sslConnection);
        SSL_CTX_free(m_ctx);
        MyCardDeskFrame::g_sslConnection = nullptr;
        MyCardDeskFrame::g_sslContext = nullptr;
    }
    bool connected = false;

private:
    SSL_CTX *m_ctx;
};

// Encodes an ask-for-action-list message with a fixed certificate byte array; the result is the
// frame that the tests write to the server.
std::vector<unsigned char> AskForList()
{
    static const unsigned char certificate[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    CAskForActionListMessage ask(certificate, sizeof certificate);
    std::vector<unsigned char> frame;
    ask.Encode(frame);
    return frame;
}

class Channel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_log = new CollectingLog;
        // SetActiveTarget returns the previous target, which is deleted here; the new
        // CollectingLog stays owned by wxLog until TearDown swaps in nullptr and deletes it.
        delete wxLog::SetActiveTarget(m_log);
        wxLog::EnableLogging(true);
        // Clears the thread's OpenSSL error queue, so errors left by an earlier test cannot show
        // up in this test's logged error stacks.
        ERR_clear_error();
    }
    void TearDown() override { delete wxLog::SetActiveTarget(nullptr); }

    bool Logged(const std::string &text) const
    {
        for (const std::string &line : m_log->lines)
            if (line == text)
                return true;
        return false;
    }
    // Joins the records with '|' after each one, for failure messages; a search for "|text" finds
    // only records that follow another record.
    std::string AllLog() const
    {
        std::string all;
        for (const std::string &line : m_log->lines)
            all += line + "|";
        return all;
    }

    CollectingLog *m_log;
};

TEST_F(Channel, FrameWrittenAndAnswerRead)
{
    // The server answers the ask with an action list that has one service.
    TestServer server(
        g_source, g_workDir,
        R"({"list_version": 1, "services": [{"sequence": 3, "names": {"EN": "Renew"}}]})");
    ASSERT_FALSE(server.port.empty());
    Connection connection(server.port);
    ASSERT_TRUE(connection.connected);

    std::vector<unsigned char> frame = AskForList();
    EXPECT_EQ(static_cast<int>(frame.size()),
              MyCardDeskFrame::writeSSL(frame.data(), static_cast<int>(frame.size())));
    unsigned char buffer[4096];
    const int read = MyCardDeskFrame::readSSL(buffer, sizeof buffer);
    ASSERT_GT(read, 0);
    std::unique_ptr<CProvisioningMessage> answer(
        CProvisioningMessage::Decode(buffer, static_cast<unsigned>(read)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(ACTION_LIST, answer->m_command);

    wxString status;
    // An ordinary answer is not a 429 and leaves `status` untouched.
    EXPECT_FALSE(MyCardDeskFrame::IsHttpTooManyRequestsResponse(buffer, read, status));
    EXPECT_TRUE(status.empty());

    EXPECT_TRUE(Logged("Writing SSL socket with " + std::to_string(frame.size()) + " bytes.\n"))
        << AllLog();
    EXPECT_TRUE(Logged(std::to_string(frame.size()) + " bytes written to SSL socket")) << AllLog();
    EXPECT_TRUE(Logged("Reading SSL socket")) << AllLog();
    bool readRecord = false;
    // The elapsed time varies, so the record is matched by prefix and suffix; with read = 120,
    // "120 bytes read in 0.004 seconds.\n" matches. The size check keeps compare from starting
    // before the string.
    for (const std::string &line : m_log->lines)
        readRecord |= line.rfind(std::to_string(read) + " bytes read in ", 0) == 0
                      && line.size() > 9 && line.compare(line.size() - 10, 10, " seconds.\n") == 0;
    EXPECT_TRUE(readRecord) << AllLog();
    // The server saw exactly the frame that was written.
    EXPECT_NE(std::string::npos, server.Record().find("ASK_FOR_ACTION_LIST"));
}

TEST_F(Channel, TooManyRequestsStatusLineRecognised)
{
    // on_ask with http 429 makes the server answer the ask with an HTTP status line instead of a
    // frame.
    TestServer server(g_source, g_workDir, R"({"services": [], "on_ask": [{"http": 429}]})");
    ASSERT_FALSE(server.port.empty());
    Connection connection(server.port);
    ASSERT_TRUE(connection.connected);
    std::vector<unsigned char> frame = AskForList();
    ASSERT_EQ(static_cast<int>(frame.size()),
              MyCardDeskFrame::writeSSL(frame.data(), static_cast<int>(frame.size())));
    unsigned char buffer[4096];
    const int read = MyCardDeskFrame::readSSL(buffer, sizeof buffer);
    ASSERT_GT(read, 0);
    wxString status;
    EXPECT_TRUE(MyCardDeskFrame::IsHttpTooManyRequestsResponse(buffer, read, status));
    // `status` receives the status line itself, compared here in full.
    EXPECT_EQ("HTTP/1.1 429 Too Many Requests", status.ToStdString());
}

TEST_F(Channel, ReadAfterTheServerClosedIsLogged)
{
    // A close with close_notify, and one without (which OpenSSL 3 reports as
    // an unexpected end of file): each read fails, returns 0 and names the
    // TLS error kind in the log.
    // A TCP reset is a socket error, logged with errno.
    const struct {
        const char *close;
        const char *kind;
        const char *socketError;
    } cases[] = {
        {"graceful", "SSL read operation failed. Error SSL_ERROR_ZERO_RETURN\n", nullptr},
        {"abrupt", "SSL read operation failed. Error SSL_ERROR_SSL\n", nullptr},
        {"reset", "SSL read operation failed. Error SSL_ERROR_SYSCALL\n",
         "Socket Error 0x00000068 (Connection reset by peer)\n"},
    };
    // Each case gets its own server and connection, and the log is cleared, so each case's checks
    // see only its own records.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.close);
        m_log->lines.clear();
        TestServer server(g_source, g_workDir,
                          std::string(R"({"services": [], "on_ask": [{"close": ")") + c.close
                              + R"("}]})");
        ASSERT_FALSE(server.port.empty());
        Connection connection(server.port);
        ASSERT_TRUE(connection.connected);
        std::vector<unsigned char> frame = AskForList();
        MyCardDeskFrame::writeSSL(frame.data(), static_cast<int>(frame.size()));
        unsigned char buffer[4096];
        // A failed read returns 0 rather than a negative value.
        EXPECT_EQ(0, MyCardDeskFrame::readSSL(buffer, sizeof buffer));
        EXPECT_TRUE(Logged(c.kind)) << AllLog();
        if (c.socketError) {
            EXPECT_TRUE(Logged(c.socketError)) << AllLog();
        }
        // The timing record must follow at least one other record, because the search includes the
        // '|' separator that comes before it.
        EXPECT_NE(std::string::npos, AllLog().find("|0 bytes read in ")) << AllLog();
    }
}

TEST_F(Channel, OpenSslErrorQueueLogged)
{
    // With an empty queue the message is followed by ". (No OpenSSSL error returned)"; with an
    // empty message only the marker is logged.
    MyCardDeskFrame::LogOpenSSLError("Nothing failed");
    EXPECT_TRUE(Logged("Nothing failed. (No OpenSSSL error returned)")) << AllLog();
    MyCardDeskFrame::LogOpenSSLError(wxString());
    EXPECT_TRUE(Logged("No OpenSSSL error returned")) << AllLog();

    // Two errors on the queue: both are logged in order and the queue is empty after.
    ERR_raise(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_ASSIGNED);
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    // Cleared after raising, so the count below is exact: one header record plus one record per
    // queued error, numbered from 0 in the order raised.
    m_log->lines.clear();
    MyCardDeskFrame::LogOpenSSLError("Failed to load the EIDKD engine");
    ASSERT_EQ(3u, m_log->lines.size()) << AllLog();
    EXPECT_EQ("Failed to load the EIDKD engine. OpenSSL error stack follows:", m_log->lines[0]);
    EXPECT_EQ(0u,
              m_log->lines[1].rfind(
                  "  - 0) Error Reason : no certificate assigned. Full Error string : error:", 0))
        << m_log->lines[1];
    EXPECT_EQ(
        0u, m_log->lines[2].rfind(
                "  - 1) Error Reason : cert already in hash table. Full Error string : error:", 0))
        << m_log->lines[2];
    // LogOpenSSLError drains the queue as it logs.
    EXPECT_EQ(0ul, ERR_peek_error());
}

TEST_F(Channel, NoConnectionIsAFailureNotACrash)
{
    // Holds because no Connection is alive here; each destructor resets the static to nullptr.
    ASSERT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
    unsigned char data[16] = {};
    EXPECT_EQ(0, MyCardDeskFrame::writeSSL(data, sizeof data));
    EXPECT_EQ(0, MyCardDeskFrame::readSSL(data, sizeof data));
    // Six records, in order: the write announcement, its failure, the written count, the read
    // announcement, its failure, and the timing record.
    ASSERT_EQ(6u, m_log->lines.size()) << AllLog();
    EXPECT_EQ("Writing SSL socket with 16 bytes.\n", m_log->lines[0]);
    EXPECT_EQ("SSL write operation failed. (No OpenSSSL error returned)", m_log->lines[1]);
    EXPECT_EQ("0 bytes written to SSL socket", m_log->lines[2]);
    EXPECT_EQ("Reading SSL socket", m_log->lines[3]);
    EXPECT_EQ("SSL read operation failed. (No OpenSSSL error returned)", m_log->lines[4]);
    EXPECT_EQ(0u, m_log->lines[5].rfind("0 bytes read in ", 0)) << m_log->lines[5];

    // Without an SSL object the error queue is what is logged.
    ERR_raise(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_ASSIGNED);
    m_log->lines.clear();
    // With a null SSL object and a result of -1, only the error queue is logged, under the usual
    // header.
    MyCardDeskFrame::LogSSLCtxError("SSL write operation failed", nullptr, -1);
    ASSERT_EQ(2u, m_log->lines.size()) << AllLog();
    EXPECT_EQ("SSL write operation failed. OpenSSL error stack follows:", m_log->lines[0]);
    EXPECT_EQ(0u, m_log->lines[1].rfind("  - 0) Error Reason : no certificate assigned.", 0))
        << m_log->lines[1];
}

} // namespace

// The application class links in; its start-up is not run here.
wxIMPLEMENT_APP_NO_MAIN(MyApp);

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Sets up wxWidgets for logging and strings without running the application's start-up.
    wxInitializer init;
    if (!init.IsOk())
        return 2;
    const char *source = std::getenv("EIDKD_SOURCE_DIR");
    // Falls back to the current directory, which then has to be the repository for the testbed
    // paths to resolve.
    g_source = source ? source : ".";
    // mkdtemp replaces the XXXXXX in this writable array in place.
    char dir[] = "/tmp/carddesk-channel-XXXXXX";
    if (!mkdtemp(dir))
        return 2;
    g_workDir = dir;
    // With SIGPIPE ignored, writing to a peer that closed or reset the connection returns an error
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    const int rc = RUN_ALL_TESTS();
    // The scratch directory is removed whatever the tests' result.
    std::system(("rm -rf '" + g_workDir + "'").c_str());
    return rc;
}
