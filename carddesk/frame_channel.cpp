// Reads and writes on the services connection, and the logging of OpenSSL's
// error queue for the whole services subsystem.
#include "main_frame.h"

#include "http_status.h"

#include <wx/log.h>

#include <openssl/err.h>

#include <cerrno>
#include <string>
#include <cstring>
#include <ctime>

// Shared by every read and write: the bound, the purpose named in the wait's log, and the Cancel
// flag.
MyCardDeskFrame::ChannelWait MyCardDeskFrame::g_channelWait;

void MyCardDeskFrame::SetChannelWait(int limitMs, const char *purpose)
{
    // Resetting cancel here keeps a Cancel from an earlier step from stopping the next one. Call
    // this before each bounded step.
    g_channelWait.limitMs = limitMs;
    g_channelWait.purpose = purpose;
    g_channelWait.cancel = false;
}

namespace {

// Waits, within the channel's bound, until the connection can go on with
// what its last call asked for. False when it cannot; the wait's end has
// been logged.
bool AwaitChannel(BIO *connection, BoundedWait &wait)
{
    // Without a descriptor there is nothing to wait on, so the step counts as failed.
    const int fd = static_cast<int>(BIO_get_fd(connection, nullptr));
    if (fd < 0)
        return false;
    // BIO_should_write picks writing or reading to wait for, since TLS may need either one during
    // a read or a write.
    const BoundedWait::Outcome outcome = wait.ForSocket(fd, BIO_should_write(connection) != 0);
    if (outcome == BoundedWait::Ready)
        return true;
    wait.LogEnd(outcome);
    return false;
}

std::string ChannelStep(const char *direction)
{
    // E.g. "reading from the server (purpose)", where purpose is the text last given to
    // SetChannelWait.
    return std::string(direction) + " the server (" + MyCardDeskFrame::g_channelWait.purpose.load()
           + ")";
}

} // namespace

int MyCardDeskFrame::writeSSL(unsigned char *data, int length)
{
    wxLogMessage("Writing SSL socket with %d bytes.\n", length);
    if (g_sslConnection == nullptr) {
        // Without a connection nothing is written and 0 is returned.
        LogSSLCtxError("SSL write operation failed", nullptr, 0);
        wxLogMessage("%d bytes written to SSL socket", 0);
        return 0;
    }
    BoundedWait wait(ChannelStep("writing to"), g_channelWait.limitMs, &g_channelWait.cancel);
    int result;
    for (;;) {
        // Any positive count ends the loop and is returned as it is, even if fewer than length
        // bytes were written.
        result = BIO_write(g_sslConnection, data, length);
        if (result > 0)
            break;
        // Only a negative result with a retry flag waits and tries again; 0 or a failed wait is
        // logged and returned unchanged.
        if (result < 0 && BIO_should_retry(g_sslConnection) && AwaitChannel(g_sslConnection, wait))
            continue;
        SSL *ssl = nullptr;
        BIO_get_ssl(g_sslConnection, &ssl);
        LogSSLCtxError("SSL write operation failed", ssl, result);
        break;
    }
    wxLogMessage("%d bytes written to SSL socket", result);
    return result;
}

int MyCardDeskFrame::readSSL(unsigned char *buffer, int capacity)
{
    wxLogMessage("Reading SSL socket");
    BoundedWait wait(ChannelStep("reading from"), g_channelWait.limitMs, &g_channelWait.cancel);
    // Adds up only the time spent inside BIO_read across retries, not the waits in between.
    clock_t ticks = 0;
    int result = 0;
    while (g_sslConnection != nullptr) {
        const clock_t start = clock();
        result = BIO_read(g_sslConnection, buffer, capacity);
        ticks += clock() - start;
        if (result < 0 && BIO_should_retry(g_sslConnection) && AwaitChannel(g_sslConnection, wait))
            continue;
        break;
    }
    // A failure and an end of stream both become 0 after logging, so callers cannot tell them
    // apart from the return value.
    if (result <= 0) {
        SSL *ssl = nullptr;
        if (g_sslConnection != nullptr)
            BIO_get_ssl(g_sslConnection, &ssl);
        LogSSLCtxError("SSL read operation failed", ssl, result);
        result = 0;
    }
    wxLogMessage("%d bytes read in %f seconds.\n", result, static_cast<double>(ticks) / 1000000.0);
    return result;
}

void MyCardDeskFrame::LogSSLCtxError(const wxString &context, SSL *ssl, int result)
{
    // errno belongs to the failed call: keep it before anything else runs.
    const int savedErrno = errno;
    // Without a connection there is no TLS error kind: only the queue tells.
    if (ssl == nullptr) {
        LogOpenSSLError(context);
        return;
    }
    // Only peeked, not taken, so it just decides whether the queue is printed below.
    const unsigned long lastError = ERR_peek_last_error();
    const int kind = SSL_get_error(ssl, result);
    if (kind == SSL_ERROR_NONE) {
        LogOpenSSLError(context);
        return;
    }
    static const char *const kinds[] = {"SSL_ERROR_SSL",          "SSL_ERROR_WANT_READ",
                                        "SSL_ERROR_WANT_WRITE",   "SSL_ERROR_WANT_X509_LOOKUP",
                                        "SSL_ERROR_SYSCALL",      "SSL_ERROR_ZERO_RETURN",
                                        "SSL_ERROR_WANT_CONNECT", "SSL_ERROR_WANT_ACCEPT"};
    // The names follow SSL_get_error's values 1 to 8: kind 5 gives kinds[4], SSL_ERROR_SYSCALL.
    const char *name = (kind >= 1 && kind <= 8) ? kinds[kind - 1] : "unknown SSL error";
    wxLogMessage("%s. Error %s\n", context, name);
    if (lastError != 0)
        LogOpenSSLError(wxString());
    // For a system call error, the errno saved on entry is reported; 0 there means the peer closed
    // the connection.
    if (kind == SSL_ERROR_SYSCALL) {
        if (savedErrno != 0)
            wxLogMessage("Socket Error 0x%.8X (%s)\n", static_cast<unsigned>(savedErrno),
                         std::strerror(savedErrno));
        else
            wxLogMessage("Socket Error: server closed connection gracefully\n");
    }
}

void MyCardDeskFrame::LogOpenSSLError(const wxString &context)
{
    // ERR_get_error takes entries off the queue, so the queue is empty when this logging ends.
    unsigned long code = ERR_get_error();
    if (code == 0) {
        if (context.empty())
            wxLogMessage("No OpenSSSL error returned");
        else
            wxLogMessage("%s. (No OpenSSSL error returned)", context);
        return;
    }
    if (context.empty())
        wxLogMessage("OpenSSL error stack follows:");
    else
        wxLogMessage("%s. OpenSSL error stack follows:", context);
    // Entries are numbered from 0 in the order the queue hands them out.
    for (int index = 0; code != 0; ++index, code = ERR_get_error())
        LogOpenSSLError(index, code);
}

void MyCardDeskFrame::LogOpenSSLError(int index, unsigned long code)
{
    const char *reason = ERR_reason_error_string(code);
    // ERR_error_string_n cuts the text to fit the 256 bytes and terminates it.
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    wxLogMessage("  - %d) Error Reason : %s. Full Error string : %s", index,
                 reason ? reason : "(null)", text);
}

bool MyCardDeskFrame::IsHttpTooManyRequestsResponse(const unsigned char *data, int length,
                                                    wxString &statusLine)
{
    std::string line;
    // The free function of the same name does the check; this member only converts the status line
    // from UTF-8.
    const bool tooMany = ::IsHttpTooManyRequestsResponse(data, length, line);
    statusLine = wxString::FromUTF8(line.data(), line.size());
    return tooMany;
}
