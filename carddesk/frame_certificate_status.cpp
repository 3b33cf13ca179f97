// The status check of a certificate in its details dialog: the certificate's
// OCSP service (or the administrator's relay) is asked over HTTP, straight
// or through the user's proxy, on the services connection's worker with its
// bounds, wait dialog and Cancel. The request, the HTTP exchange and the
// answer are OpenSSL's (OCSP_*, OSSL_HTTP_REQ_CTX); the judgement is
// JudgeStatusAnswer's. One record per check names the service, the outcome
// and the time it took, nothing of the certificate or its holder.

#include "main_frame.h"

#include "certificate_status.h"
#include "openssl_ptr.h"
#include "proxy_setting.h"
#include "validity_dates.h"

#include <wx/datetime.h>
#include <wx/log.h>

#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/httperr.h>
#include <openssl/ocsp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

using Clock = std::chrono::steady_clock;

namespace {

// What the worker needs, decided on the main thread.
struct StatusPlan {
    ServicesConnectPlan connect; // the connect bound, the proxy, Cancel
    std::string host, port, path;
    int answerMs = 0;
    size_t maxAnswerBytes = 0;
    // The DER-encoded OCSP request; the worker decodes it again before sending. When it is empty,
    // building the request failed and no exchange runs.
    std::vector<unsigned char> request;
};

// How the exchange with the status service ended.
struct StatusExchange {
    enum Outcome { Answered, Unreachable, ConnectTimedOut, AnswerTimedOut, Cancelled, HttpError,
                   Failed };
    // Failed is the default, so any path that returns without setting an outcome ends as Failed,
    // such as an answer that could not be re-encoded.
    Outcome outcome = Failed;
    // Set only for HttpError, from the code OpenSSL recorded when it refused the answer's status
    // line.
    int httpStatus = 0;
    // The answer's DER exactly as decoded, handed to JudgeStatusAnswer on the main thread.
    std::vector<unsigned char> answer;
};

// The HTTP status of an answer that OpenSSL refused for its status line
// ("code=500, reason=..."); 0 when the refusal was another.
int RefusedHttpStatus()
{
    const char *data = nullptr;
    int flags = 0;
    int status = 0;
    unsigned long error;
    // Drains the whole error queue, so no stale entry is left for later OpenSSL calls; when
    // several entries match, the last one wins. E.g. text "code=503, reason=..." gives atoi("503,
    // ...") = 503.
    while ((error = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        if (ERR_GET_LIB(error) == ERR_LIB_HTTP && ERR_GET_REASON(error) == HTTP_R_RECEIVED_ERROR
            && data != nullptr && (flags & ERR_TXT_STRING) != 0
            && std::strncmp(data, "code=", 5) == 0)
            status = std::atoi(data + 5);
    }
    return status;
}

// An IPv6 address in brackets, as URIs and Host headers write it.
std::string UriHost(const std::string &host)
{
    // The port is kept apart in plan.port, so any colon marks an IPv6 literal and gets brackets; a
    // host name without a colon is returned unchanged.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The worker's part: the connection, the POST and the answer, each bounded.
// Nothing is logged here: the check writes its one record afterwards.
void ExchangeWithService(const StatusPlan &plan, StatusExchange &result)
{
    // Silences wx logging on this worker thread for the whole exchange, so the caller's single
    // record is the only trace.
    wxLogNull quiet;
    // Starts from an empty queue so that RefusedHttpStatus sees only this exchange's entries.
    ERR_clear_error();
    const std::atomic<bool> *cancel = plan.connect.cancel;
    const Clock::time_point start = Clock::now();
    const bool viaProxy = plan.connect.viaProxy;
    // Through a proxy the socket goes to the proxy's host and port, and ConnectWithinBounds is
    // told so; the service's own host still appears in the request line and the Host header.
    eidkd::UniqueFd socket =
        ConnectWithinBounds(viaProxy ? plan.connect.proxyHost : plan.host,
                            viaProxy ? plan.connect.proxyPort : plan.port, viaProxy, plan.connect);
    if (!socket.valid()) {
        ERR_clear_error();
        // A failed connect is classified in order: Cancel first, then whether the whole connect
        // bound has elapsed, else unreachable. E.g. with connectMs 10000, a failure after 10.2 s
        // is ConnectTimedOut and one after 0.3 s is Unreachable.
        if (cancel->load())
            result.outcome = StatusExchange::Cancelled;
        else if (Clock::now() - start >= std::chrono::milliseconds(plan.connect.limits.connectMs))
            result.outcome = StatusExchange::ConnectTimedOut;
        else
            result.outcome = StatusExchange::Unreachable;
        return;
    }

    const unsigned char *cursor = plan.request.data();
    // Decoding the request here gives the ASN.1 value that set1_req serialises into the POST body.
    const eidkd::OcspRequestPtr request(
        d2i_OCSP_REQUEST(nullptr, &cursor, static_cast<long>(plan.request.size())));
    // BIO_NOCLOSE leaves the descriptor to the UniqueFd, which closes it when the function
    // returns. The same BIO serves both reading and writing.
    const eidkd::BioPtr bio(BIO_new_socket(socket.get(), BIO_NOCLOSE));
    eidkd::HttpReqCtxPtr context(bio ? OSSL_HTTP_REQ_CTX_new(bio.get(), bio.get(), 0) : nullptr);
    // The Host header always names the service and its port, even when the connection goes to a
    // proxy.
    const std::string hostHeader = UriHost(plan.host) + ":" + plan.port;
    // Through a proxy the request line carries the absolute URI.
    const bool prepared =
        request && context
        && OSSL_HTTP_REQ_CTX_set_request_line(context.get(), 1,
                                              viaProxy ? UriHost(plan.host).c_str() : nullptr,
                                              viaProxy ? plan.port.c_str() : nullptr,
                                              plan.path.c_str())
               == 1
        && OSSL_HTTP_REQ_CTX_add1_header(context.get(), "Host", hostHeader.c_str()) == 1
        && OSSL_HTTP_REQ_CTX_set_expected(context.get(), "application/ocsp-response", 1, 0, 0)
               == 1
        && OSSL_HTTP_REQ_CTX_set1_req(context.get(), "application/ocsp-request",
                                      ASN1_ITEM_rptr(OCSP_REQUEST),
                                      reinterpret_cast<const ASN1_VALUE *>(request.get()))
               == 1;
    // Any failure while preparing, including a request that did not decode, ends as Failed and
    // sends nothing.
    if (!prepared) {
        ERR_clear_error();
        result.outcome = StatusExchange::Failed;
        return;
    }
    // An answer longer than this makes the nbio call fail with 0, which is reported as Failed.
    OSSL_HTTP_REQ_CTX_set_max_response_length(context.get(), plan.maxAnswerBytes);

    // The same wait object serves every pass of the loop below, with answerMs and the shared
    // Cancel flag.
    BoundedWait wait("waiting for the status service's answer", plan.answerMs, cancel);
    for (;;) {
        ASN1_VALUE *value = nullptr;
        // Advances the non-blocking exchange: 1 means a decoded answer is ready, 0 means an error,
        // and any other value means it must wait on the socket.
        const int step =
            OSSL_HTTP_REQ_CTX_nbio_d2i(context.get(), &value, ASN1_ITEM_rptr(OCSP_RESPONSE));
        if (step == 1) {
            const eidkd::OcspResponsePtr response(
                reinterpret_cast<OCSP_RESPONSE *>(value));
            unsigned char *der = nullptr;
            // Re-encoding turns the answer into plain bytes for the main thread. A failed encoding
            // leaves the outcome Failed.
            const int length = i2d_OCSP_RESPONSE(response.get(), &der);
            if (length > 0) {
                result.answer.assign(der, der + length);
                result.outcome = StatusExchange::Answered;
            }
            OPENSSL_free(der);
            ERR_clear_error();
            return;
        }
        if (step == 0) {
            // A refused status line becomes HttpError with its code. Every other error, such as a
            // wrong content type or an oversized answer, becomes Failed.
            result.httpStatus = RefusedHttpStatus();
            result.outcome =
                result.httpStatus != 0 ? StatusExchange::HttpError : StatusExchange::Failed;
            return;
        }
        // BIO_should_write tells whether the last step stalled while sending, so the wait watches
        // the socket for writing; otherwise it watches for reading.
        const BoundedWait::Outcome outcome =
            wait.ForSocket(socket.get(), BIO_should_write(bio.get()) != 0);
        if (outcome == BoundedWait::Cancelled) {
            result.outcome = StatusExchange::Cancelled;
            return;
        }
        // Any wait result other than Ready, Cancelled or TimedOut is treated as Failed.
        if (outcome != BoundedWait::Ready) {
            result.outcome = outcome == BoundedWait::TimedOut ? StatusExchange::AnswerTimedOut
                                                              : StatusExchange::Failed;
            return;
        }
    }
}

// Whether `issuer` issued `certificate` and chains to the compiled-in root.
bool IssuerVerifies(X509 *issuer, X509 *certificate, X509 *root)
{
    // A quick refusal before a store is built: the issuer must pass X509_check_issued against the
    // certificate.
    if (issuer == nullptr || certificate == nullptr || root == nullptr
        || X509_check_issued(issuer, certificate) != X509_V_OK)
        return false;
    const eidkd::X509StorePtr store(X509_STORE_new());
    const eidkd::X509StoreCtxPtr context(X509_STORE_CTX_new());
    // The issuer itself is the certificate being verified, with root as the only trusted
    // certificate and no intermediates supplied.
    const bool verified = store && context && X509_STORE_add_cert(store.get(), root) == 1
                          && X509_STORE_CTX_init(context.get(), store.get(), issuer, nullptr) == 1
                          && X509_verify_cert(context.get()) == 1;
    // A failed verification leaves entries in the queue; clearing it keeps them out of later error
    // logging.
    ERR_clear_error();
    return verified;
}

// OCSP's name of an error status, as the service sent it.
const char *ResponseStatusName(int status)
{
    // Returns nullptr for the successful status and for any value not listed; the caller then
    // prints the number instead.
    switch (status) {
    case OCSP_RESPONSE_STATUS_MALFORMEDREQUEST:
        return "malformedRequest";
    case OCSP_RESPONSE_STATUS_INTERNALERROR:
        return "internalError";
    case OCSP_RESPONSE_STATUS_TRYLATER:
        return "tryLater";
    case OCSP_RESPONSE_STATUS_SIGREQUIRED:
        return "sigRequired";
    case OCSP_RESPONSE_STATUS_UNAUTHORIZED:
        return "unauthorized";
    default:
        return nullptr;
    }
}

// A UTC time as the local date and time of the validity rows.
wxString LocalTime(time_t when)
{
    // The time_t is an absolute instant; formatting it with Local shows it in the user's time
    // zone.
    return wxDateTime(when).Format(ValidityDateFormat(), wxDateTime::Local);
}

// The CRL reasons' names, for the catalogue.
[[maybe_unused]] const char *const kReasonNames[] = {
    wxTRANSLATE("no reason given"),        wxTRANSLATE("unspecified"),
    wxTRANSLATE("key compromise"),         wxTRANSLATE("CA compromise"),
    wxTRANSLATE("affiliation changed"),    wxTRANSLATE("superseded"),
    wxTRANSLATE("cessation of operation"), wxTRANSLATE("certificate hold"),
    wxTRANSLATE("remove from CRL"),
};

} // namespace

wxString MyCardDeskFrame::CheckCertificateStatus(const wxMemoryBuffer &certificate,
                                                 CertificatePage &page)
{
    // Start of the elapsed time in the log record, which covers parsing, the wait dialog and the
    // judgement.
    const Clock::time_point start = Clock::now();
    const auto couldNot = [](const wxString &why) {
        return wxString::Format(_("Could not be checked: %s"), why);
    };
    // shown is the dialog's text and logged is the record's outcome. Once a step sets shown, every
    // later step is skipped.
    wxString shown;
    std::string logged;
    std::string url;

    const unsigned char *der = static_cast<const unsigned char *>(certificate.GetData());
    const eidkd::X509Ptr subject(
        certificate.GetDataLen() == 0
            ? nullptr
            : d2i_X509(nullptr, &der, static_cast<long>(certificate.GetDataLen())));
    // The issuer certificate read from the card. Without it IssuerVerifies fails and no request is
    // sent.
    const unsigned char *caDer = static_cast<const unsigned char *>(m_cardCaCert.GetData());
    const eidkd::X509Ptr issuer(
        m_cardCaCert.GetDataLen() == 0
            ? nullptr
            : d2i_X509(nullptr, &caDer, static_cast<long>(m_cardCaCert.GetDataLen())));

    wxString setting;
    // A configured URL overrides the one the certificate names. It is converted to UTF-8 before
    // SplitHttpUrl sees it.
    if (m_systemConfig->Read(kOcspUrlKey, &setting) && !setting.empty()) {
        const wxScopedCharBuffer utf8 = setting.utf8_str();
        url.assign(utf8.data(), utf8.length());
    } else {
        url = StatusServiceUrl(subject.get());
    }

    StatusPlan plan;
    // Only URLs that SplitHttpUrl accepts go on. Any other URL is shown to the user as naming no
    // status service.
    const bool httpUrl = !url.empty() && SplitHttpUrl(url, plan.host, plan.port, plan.path);
    if (!httpUrl) {
        shown = couldNot(_("the certificate names no status service"));
        logged = url.empty() ? "no status service" : "not an http status service";
    } else if (!IssuerVerifies(issuer.get(), subject.get(), m_rootCaCert)) {
        shown = couldNot(_("the card holds no issuer certificate"));
        logged = "no issuer certificate";
    }

    StatusExchange exchange;
    // Put into the request and later given to JudgeStatusAnswer together with the answer.
    unsigned char nonce[kStatusNonceSize] = {};
    if (shown.empty()) {
        const StatusWaitLimits limits = ReadStatusWaitLimits(m_systemConfig);
        // Lives on this stack frame and the worker reads it through plan.connect.cancel, so the
        // worker must be finished before this block ends.
        std::atomic<bool> cancel {false};
        plan.connect.limits.connectMs = limits.connectMs;
        plan.connect.cancel = &cancel;
        plan.answerMs = limits.answerMs;
        plan.maxAnswerBytes = limits.maxAnswerBytes;
        wxString proxy;
        // The proxy comes from the user's settings, not the system's. viaProxy is set only here,
        // from ParseProxyInfo's result.
        if (m_userConfig->Read(kProxyInfoKey, &proxy) && !proxy.empty())
            plan.connect.viaProxy = ParseProxyInfo(std::string(proxy.mb_str()),
                                                   plan.connect.proxyHost, plan.connect.proxyPort);
        // If no random bytes can be had, no request is built and the check ends as Failed, shown
        // as an answer that could not be verified.
        if (RAND_bytes(nonce, sizeof nonce) == 1)
            plan.request = MakeStatusRequest(subject.get(), issuer.get(), nonce, sizeof nonce);
        if (plan.request.empty()) {
            exchange.outcome = StatusExchange::Failed;
        } else {
            // Runs the exchange on the services worker with the wait dialog and Cancel, and
            // returns whether the user cancelled.
            const bool cancelled = RunServicesWork(
                this, cancel, [&plan, &exchange] { ExchangeWithService(plan, exchange); },
                _("Checking the certificate's status..."));
            // An answer that came as the user cancelled: the user's choice holds.
            if (cancelled)
                exchange.outcome = StatusExchange::Cancelled;
        }
        // The host is recorded whatever the outcome; only a URL that is not http clears it at the
        // end.
        m_statusCheck.host = plan.host;
        switch (exchange.outcome) {
        case StatusExchange::Answered:
            break;
        case StatusExchange::Cancelled:
            shown = couldNot(_("cancelled"));
            logged = "cancelled";
            break;
        case StatusExchange::ConnectTimedOut:
        case StatusExchange::AnswerTimedOut: {
            // The message names the bound that ran out, in whole seconds: connectMs 15500 is shown
            // as 15.
            const int limitMs = exchange.outcome == StatusExchange::ConnectTimedOut
                                    ? limits.connectMs
                                    : limits.answerMs;
            shown = couldNot(wxString::Format(_("no answer within %d seconds"), limitMs / 1000));
            logged = exchange.outcome == StatusExchange::ConnectTimedOut
                         ? "no connection within " + std::to_string(limitMs / 1000) + " s"
                         : "no answer within " + std::to_string(limitMs / 1000) + " s";
            break;
        }
        case StatusExchange::HttpError:
            shown = couldNot(wxString::Format(_("the status service answered %s"),
                                              wxString::Format("HTTP %d", exchange.httpStatus)));
            logged = "HTTP " + std::to_string(exchange.httpStatus);
            break;
        case StatusExchange::Unreachable:
            shown = couldNot(_("the status service could not be reached"));
            logged = "not reached";
            break;
        // Failed covers both local failures and an unusable answer, so the user sees the same text
        // as for an unverifiable answer.
        case StatusExchange::Failed:
            shown = couldNot(_("the answer could not be verified"));
            logged = "no usable answer";
            break;
        }
    }

    if (shown.empty()) {
        // Reached only after an Answered exchange. The answer, both certificates, the nonce and
        // the current time are all that the judgement uses.
        const CertificateStatus status =
            JudgeStatusAnswer(exchange.answer.data(), exchange.answer.size(), subject.get(),
                              issuer.get(), nonce, sizeof nonce, std::time(nullptr));
        switch (status.state) {
        case CertificateStatus::Good:
            shown = wxString::Format(_("Good (checked %s)"), LocalTime(std::time(nullptr)));
            logged = "good";
            break;
        case CertificateStatus::Revoked: {
            // An empty name falls back to "no reason given", both on screen and in the record.
            const char *reason = RevocationReasonName(status.reason);
            shown = wxString::Format(_("Revoked on %s (%s)"), LocalTime(status.revokedAt),
                                     *reason != '\0' ? wxGetTranslation(reason)
                                                     : wxString(_("no reason given")));
            logged = std::string("revoked (") + (*reason != '\0' ? reason : "no reason given")
                     + ")";
            // Also puts the revocation on the certificate page itself, in place of any expiry
            // notice.
            SetExpiryNotice(page, _("This certificate has been revoked."));
            break;
        }
        case CertificateStatus::Unknown:
            shown = _("Unknown to the certification authority");
            logged = "unknown";
            break;
        case CertificateStatus::ServiceError: {
            // A listed status is shown by its OCSP name, any other by its number, e.g. "OCSP
            // status 4".
            const char *name = ResponseStatusName(status.responseStatus);
            const std::string text = name != nullptr
                                         ? std::string("OCSP ") + name
                                         : "OCSP status " + std::to_string(status.responseStatus);
            shown = couldNot(wxString::Format(_("the status service answered %s"), text));
            logged = text;
            break;
        }
        case CertificateStatus::Unverified:
            shown = couldNot(_("the answer could not be verified"));
            logged = "not verified";
            break;
        }
    }

    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // One record per check: the URL, the outcome word and the seconds to one decimal, e.g. 2.34 s
    // prints as 2.3.
    wxLogMessage("Certificate status check at %s: %s (%.1f s)",
                 url.empty() ? std::string("(no status service)") : url, logged, seconds);
    m_statusCheck.ran = true;
    m_statusCheck.outcome = logged;
    // With no URL, or one that is not http, there is no host to report, whatever SplitHttpUrl left
    // in plan.host.
    if (!httpUrl)
        m_statusCheck.host.clear();
    return shown;
}
