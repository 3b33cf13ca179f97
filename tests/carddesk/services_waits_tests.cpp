// The waits of the services connection end: a server or proxy that stops
// answering gives the step's box after the bound set in the system-wide
// settings, Cancel ends a wait at once, and the window lives meanwhile.

#include "proxies.h"
#include "services_fixture.h"

#include "action_status.h"
#include "app.h"
#include "services_wait.h"
#include "settings_keys.h"

#include <wx/checkbox.h>
#include <wx/dcclient.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double>(end - start).count();
}

// A peer on 127.0.0.1 that misbehaves, in a child process of its own (its
// sockets are not counted among the test's descriptors).
class FakePeer
{
public:
    enum Mode {
        // Accepts and never sends a byte.
        Silent,
        // Answers CONNECT with a 2xx status line, then a header line every
        // 20 ms, without end.
        DrippingHeaders,
        // The same, as fast as the connection takes them.
        FloodingHeaders,
        // Never accepts, and its accept queue is full: new SYNs go
        // unanswered.
        FullBacklog,
    };

    explicit FakePeer(Mode mode)
    {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || listen(listener, mode == FullBacklog ? 0 : 8) != 0
            || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            close(listener);
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(listener, 3);
            close_range(4, ~0U, 0);
            Serve(mode, 3, address);
            _exit(0);
        }
        close(listener);
        if (m_pid > 0)
            port = std::to_string(ntohs(address.sin_port));
        // The accept queue filled before anyone else connects.
        if (mode == FullBacklog)
            usleep(200000);
    }

    ~FakePeer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    FakePeer(const FakePeer &) = delete;
    FakePeer &operator=(const FakePeer &) = delete;

    std::string port; // empty when it did not start

private:
    [[noreturn]] static void Serve(Mode mode, int listener, sockaddr_in address)
    {
        signal(SIGPIPE, SIG_IGN);
        if (mode == FullBacklog) {
            // Two connections that are never accepted fill a queue of 0.
            for (int i = 0; i < 2; ++i) {
                const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address);
            }
            for (;;)
                pause();
        }
        std::vector<int> held;
        for (;;) {
            const int connection = accept(listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            if (mode == Silent) {
                held.push_back(connection);
                continue;
            }
            // The request, up to its empty line.
            std::string request;
            char chunk[512];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(connection, chunk, sizeof chunk, 0);
                if (got <= 0)
                    break;
                request.append(chunk, static_cast<size_t>(got));
            }
            const std::string status = "HTTP/1.1 200 Connection established\r\n";
            send(connection, status.data(), status.size(), 0);
            for (int line = 0;; ++line) {
                const std::string header = "X-Line-" + std::to_string(line) + ": more\r\n";
                if (send(connection, header.data(), header.size(), 0) <= 0)
                    break;
                if (mode == DrippingHeaders)
                    usleep(20000);
            }
            close(connection);
        }
    }

    pid_t m_pid = -1;
};

// PIN1 typed; when it was.
ExpectDialog<MyVerifyPinDlg> TypePinAt(Clock::time_point &at)
{
    return ExpectDialog<MyVerifyPinDlg>([&at](MyVerifyPinDlg *dialog) {
        FindAll<wxTextCtrl>(dialog).at(0)->SetValue("1234");
        wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
        dialog->FindWindow(wxID_OK)->ProcessWindowEvent(click);
        at = Clock::now();
        return wxID_OK;
    });
}

// A message box; when it came.
class ExpectMessageAt : public ExpectMessage
{
public:
    ExpectMessageAt(std::vector<ShownMessage> &shown, Clock::time_point &at)
        : ExpectMessage(shown),
          m_at(at)
    {
    }

protected:
    int OnInvoked(wxMessageDialog *dialog) const override
    {
        m_at = Clock::now();
        return ExpectMessage::OnInvoked(dialog);
    }

private:
    Clock::time_point &m_at;
};

// Whether a record begins with `begin` and holds `part` after it.
bool HasRecord(const std::vector<std::string> &records, const std::string &begin,
               const std::string &part = "")
{
    return std::any_of(records.begin(), records.end(), [&](const std::string &record) {
        return record.rfind(begin, 0) == 0 && record.find(part, begin.size()) != std::string::npos;
    });
}

const char kServerFailed[] = "Failed to establish a secure connection to the server";
const char kListFailed[] =
    "Unexpected communication error with server. Please check the logs for more details";
const char kListFailedRecord[] = "Unexpected communication error with server. Closing connection.";

std::string OneService(const std::string &script = "")
{
    return R"({"services": [{"sequence": 1, "names": {"EN": "Service 1"}, "script": [)" + script
           + "]}]}";
}

class ServicesWaitsTest : public ServicesPageTest
{
protected:
    void TearDown() override
    {
        ServicesPageTest::TearDown();
        MyCardDeskFrame::SetChannelWait(30000, "services list");
    }

    // The list shown by a good server: the next visit after a failure.
    void ExpectListedByGoodServer()
    {
        ASSERT_NO_FATAL_FAILURE(StartServer({OneService()}));
        App().m_userConfig->DeleteEntry(kProxyInfoKey, true);
        wxTEST_DIALOG(OpenServices(), TypePin("1234"));
        EXPECT_NE(MyCardDeskFrame::g_sslConnection, nullptr);
        EXPECT_EQ(ServicesState::Services(Frame()).size(), 1u);
        Frame()->ClearInformation(false);
    }

    // What every row's end leaves: no connection and nobody logged in. Then
    // the row's proxy setting and the shown card are cleared for the next.
    void ExpectEndedThenClear()
    {
        EXPECT_EQ(MyCardDeskFrame::g_sslConnection, nullptr);
        EXPECT_TRUE(NobodyLoggedInOn(FrameState::AuthSlot(Frame())));
        App().m_userConfig->DeleteEntry(kProxyInfoKey, true);
        Frame()->ClearInformation(false);
    }

    // The card read again, as when the descriptors were counted: no row
    // left one open.
    void ExpectNoDescriptorLeft(size_t descriptors)
    {
        ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }

    // The peers of one row: a fake server or proxy when the row has one,
    // else (and behind a fake proxy) the test server with its scenario; the
    // settings given are added to the system-wide file.
    void StagePeers(std::unique_ptr<FakePeer> &fake, bool useFake, FakePeer::Mode mode,
                    bool viaProxy, const std::string &scenario, const std::string &settings)
    {
        if (useFake) {
            fake.reset(new FakePeer(mode));
            ASSERT_FALSE(fake->port.empty());
        }
        if (useFake && !viaProxy) {
            StageIni("ServerInfo=127.0.0.1:" + fake->port + "\n" + settings);
        } else {
            ASSERT_NO_FATAL_FAILURE(
                StartServer({scenario.empty() ? OneService() : scenario}, {}, settings));
        }
        if (viaProxy)
            App().m_userConfig->Write(kProxyInfoKey, wxString("127.0.0.1:" + fake->port));
    }
};

// --- Waits that end -------------------------------------------------------------------

TEST_F(ServicesWaitsTest, EachWaitEndsWithTheStepsBox)
{
    enum Peer { SERVER, PROXY };
    struct Case {
        const char *what;
        Peer fakeAs;          // where the fake peer stands (or none)
        FakePeer::Mode mode;  // the fake peer's, when there is one
        bool fake;            // false: the services server with `scenario`
        std::string scenario; // the services server's
        bool run;             // the wait is in a run of the service
        int bound;            // seconds: the bound that ends it (0: a limit ends it first)
        const char *box;
        std::vector<std::string> records; // each a record's beginning
        const char *step;                 // what the time-out record names
    };
    const Case cases[] = {
        {"a server that accepts and never speaks",
         SERVER,
         FakePeer::Silent,
         true,
         "",
         false,
         2,
         kServerFailed,
         {kServerFailed},
         "while making the TLS handshake with the server"},
        {"a server that never answers the request",
         SERVER,
         FakePeer::Silent,
         false,
         R"({"services": [], "on_ask": [{"wait": 15}]})",
         false,
         2,
         kListFailed,
         {kListFailedRecord, "SSL read operation failed"},
         "while reading from the server (services list)"},
        {"a server that stops in the middle of a run",
         SERVER,
         FakePeer::Silent,
         false,
         OneService(R"({"wait": 15})"),
         true,
         2,
         "SSL communication error occurred with server",
         {"SSL read operation failed", "The services connection is closed after the failed run."},
         "while reading from the server (service run)"},
        {"a proxy that accepts and never answers",
         PROXY,
         FakePeer::Silent,
         true,
         "",
         false,
         1,
         "HTTP CONNECT failed, insufficient response from proxy",
         {"HTTP CONNECT failed, insufficient response from proxy (got 0 octets)"},
         "while waiting for the proxy's reply to CONNECT"},
        {"a proxy that sends header lines slowly without end",
         PROXY,
         FakePeer::DrippingHeaders,
         true,
         "",
         false,
         1,
         "HTTP CONNECT failed, incorrect response from proxy",
         {"Proxy connection succeeded", "HTTP CONNECT failed, incorrect response from proxy"},
         "while waiting for the proxy's reply to CONNECT"},
        {"a proxy that floods header lines",
         PROXY,
         FakePeer::FloodingHeaders,
         true,
         "",
         false,
         0,
         "HTTP CONNECT failed, incorrect response from proxy",
         {"Proxy connection succeeded", "The proxy's reply has more than 100 header lines",
          "HTTP CONNECT failed, incorrect response from proxy"},
         nullptr},
        {"an address whose SYNs go unanswered",
         SERVER,
         FakePeer::FullBacklog,
         true,
         "",
         false,
         1,
         kServerFailed,
         {kServerFailed},
         "while connecting to the server at 127.0.0.1:"},
    };
    // Short bounds, each row ended by one of them.
    const std::string bounds = "ConnectTimeout=1\nExchangeTimeout=2\nRunReadTimeout=2\n"
                               "ProxyReplyTimeout=1\n";
    // What the first connection of the process loads stays loaded.
    ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
    ASSERT_NO_FATAL_FAILURE(ExpectListedByGoodServer());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
        const size_t descriptors = OpenDescriptors();
        {
            std::unique_ptr<FakePeer> fake;
            ASSERT_NO_FATAL_FAILURE(
                StagePeers(fake, c.fake, c.mode, c.fakeAs == PROXY, c.scenario, bounds));

            std::vector<ShownMessage> shown;
            Clock::time_point started, boxed;
            LogWatch log;
            if (!c.run) {
                wxTEST_DIALOG(OpenServices(), TypePinAt(started), ExpectMessageAt(shown, boxed));
            } else {
                wxTEST_DIALOG(OpenServices(), TypePin("1234"));
                ASSERT_NE(MyCardDeskFrame::g_sslConnection, nullptr);
                FindAll<wxCheckBox>(MainNotebook()->GetPage(PAGE_SERVICES)).at(0)->SetValue(true);
                GTestModalHook hook(__FILE__, __LINE__, "run");
                ExpectRealModal<MyActionStatusDlg> progress;
                ExpectMessageAt box(shown, boxed);
                hook.AddExpectation(progress);
                hook.AddExpectation(box);
                started = Clock::now();
                Click(FindAll<wxButton>(MainNotebook()->GetPage(PAGE_SERVICES)).at(0));
                ProcessPending();
                hook.CheckUnmetExpectations();
            }
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].message, c.box);
            const double took = Since(started, boxed);
            std::cout << c.what << ": the box after " << took << " s\n";
            EXPECT_GE(took, c.bound);
            EXPECT_LE(took, c.bound + 2.0);
            const std::vector<std::string> records = log.Records();
            for (const std::string &record : c.records)
                EXPECT_TRUE(HasRecord(records, record)) << record;
            if (c.step != nullptr) {
                EXPECT_TRUE(HasRecord(records, "Time-out after ", c.step)) << c.step;
            }
            EXPECT_EQ(ServicesState::Session(Frame()), 0u);
            ExpectEndedThenClear();
        }
        ASSERT_NO_FATAL_FAILURE(ExpectNoDescriptorLeft(descriptors));
        ASSERT_NO_FATAL_FAILURE(ExpectListedByGoodServer());
    }
}

TEST_F(ServicesWaitsTest, BoundsComeFromTheSystemSettings)
{
    StageIni("ConnectTimeout=4\nExchangeTimeout=5\nRunReadTimeout=6\nProxyReplyTimeout=7\n");
    ServicesWaitLimits set = ReadServicesWaitLimits(ServicesState::SystemConfig(Frame()));
    EXPECT_EQ(set.connectMs, 4000);
    EXPECT_EQ(set.exchangeMs, 5000);
    EXPECT_EQ(set.runMs, 6000);
    EXPECT_EQ(set.proxyReplyMs, 7000);
    // Absent, or not a number of seconds from 1 to 3600: the defaults.
    StageIni("ConnectTimeout=0\nExchangeTimeout=abc\nRunReadTimeout=3601\n");
    set = ReadServicesWaitLimits(ServicesState::SystemConfig(Frame()));
    EXPECT_EQ(set.connectMs, 15000);
    EXPECT_EQ(set.exchangeMs, 30000);
    EXPECT_EQ(set.runMs, 120000);
    EXPECT_EQ(set.proxyReplyMs, 30000);
}

// --- Cancel ---------------------------------------------------------------------------

// Presses the wait dialog's Cancel `delay` after the dialog shows (once
// `ready` holds, when given), having first made the Services page repaint
// while the wait goes on.
class CancelWhenWaiting : public wxTimer
{
public:
    explicit CancelWhenWaiting(double delay, std::function<bool()> ready = nullptr)
        : m_delay(delay),
          m_ready(std::move(ready))
    {
        m_page = MainNotebook()->GetPage(PAGE_SERVICES);
        m_page->Bind(wxEVT_PAINT, &CancelWhenWaiting::OnPaint, this);
        Start(10);
    }
    ~CancelWhenWaiting() override
    {
        m_page->Unbind(wxEVT_PAINT, &CancelWhenWaiting::OnPaint, this);
    }

    Clock::time_point pressed;
    bool sawDialog = false;
    int paintsWhileWaiting = 0;

    void Notify() override
    {
        MyServicesWaitDlg *dialog = nullptr;
        for (wxWindow *window : wxTopLevelWindows)
            if (auto *wait = dynamic_cast<MyServicesWaitDlg *>(window))
                if (wait->IsModal())
                    dialog = wait;
        if (dialog == nullptr || (m_ready && !m_ready()))
            return;
        if (!sawDialog) {
            sawDialog = true;
            m_seen = Clock::now();
            m_waiting = true;
            m_page->Refresh();
        }
        if (Since(m_seen, Clock::now()) < m_delay)
            return;
        Stop();
        pressed = Clock::now();
        m_waiting = false;
        wxButton *cancel = FindAll<wxButton>(dialog).at(0);
        wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
        click.SetEventObject(cancel);
        cancel->ProcessWindowEvent(click);
    }

private:
    void OnPaint(wxPaintEvent &event)
    {
        wxPaintDC dc(m_page);
        if (m_waiting)
            ++paintsWhileWaiting;
        event.Skip();
    }

    double m_delay;
    std::function<bool()> m_ready;
    wxWindow *m_page;
    Clock::time_point m_seen;
    bool m_waiting = false;
};

TEST_F(ServicesWaitsTest, CancelEndsEachStageAtOnce)
{
    struct Case {
        const char *what;
        bool viaProxy;
        FakePeer::Mode mode; // the fake server or proxy
        bool fake;           // false: the services server with `scenario`
        std::string scenario;
        const char *box;
        const char *step; // what the cancel record names
        bool connected;   // the stage comes after the handshake
    };
    const Case cases[] = {
        {"connecting", false, FakePeer::FullBacklog, true, "", kServerFailed,
         "while connecting to the server at 127.0.0.1:", false},
        {"the proxy's reply", true, FakePeer::Silent, true, "",
         "HTTP CONNECT failed, insufficient response from proxy",
         "while waiting for the proxy's reply to CONNECT", false},
        {"the handshake", false, FakePeer::Silent, true, "", kServerFailed,
         "while making the TLS handshake with the server", false},
        {"the services list", false, FakePeer::Silent, false,
         R"({"services": [], "on_ask": [{"wait": 15}]})", kListFailed,
         "while reading from the server (services list)", true},
    };
    // The default bounds: only Cancel ends these waits in time.
    ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
    ASSERT_NO_FATAL_FAILURE(ExpectListedByGoodServer());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
        const size_t descriptors = OpenDescriptors();
        {
            std::unique_ptr<FakePeer> fake;
            ASSERT_NO_FATAL_FAILURE(StagePeers(fake, c.fake, c.mode, c.viaProxy, c.scenario, ""));
            std::vector<ShownMessage> shown;
            Clock::time_point typed, boxed;
            LogWatch log;
            // A slow handshake may show a dialog of its own first.
            CancelWhenWaiting canceller(
                0.3, [&c] { return !c.connected || MyCardDeskFrame::g_sslConnection != nullptr; });
            wxTEST_DIALOG(OpenServices(), TypePinAt(typed), ExpectMessageAt(shown, boxed));
            ASSERT_TRUE(canceller.sawDialog);
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].message, c.box);
            // The dialog waited half a second before it showed.
            EXPECT_GE(Since(typed, canceller.pressed), 0.8);
            EXPECT_LE(Since(canceller.pressed, boxed), 1.0);
            // The window repainted during the wait.
            EXPECT_GT(canceller.paintsWhileWaiting, 0);
            const std::vector<std::string> records = log.Records();
            EXPECT_TRUE(HasRecord(records, "Request canceled by user after ", c.step)) << c.step;
            // Another page can be chosen.
            MainNotebook()->SetSelection(PAGE_WELCOME);
            ProcessPending();
            EXPECT_EQ(MainNotebook()->GetSelection(), PAGE_WELCOME);
            ExpectEndedThenClear();
        }
        ASSERT_NO_FATAL_FAILURE(ExpectNoDescriptorLeft(descriptors));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectListedByGoodServer());
}

TEST_F(ServicesWaitsTest, ListArrivingAsCancelIsPressedGivesOneOutcome)
{
    // The list comes about a second after the request; the dialog shows
    // half a second after it, and Cancel is pressed around the list's
    // arrival.
    int listed = 0, cancelled = 0;
    for (const double delay : {0.2, 0.4, 0.5, 0.6, 0.9}) {
        SCOPED_TRACE(delay);
        ASSERT_NO_FATAL_FAILURE(Insert("token-ilsa"));
        ASSERT_NO_FATAL_FAILURE(
            StartServer({R"({"services": [{"sequence": 1, "names": {"EN": "Service 1"}}],
                 "on_ask": [{"wait": 1.0}, {"send": "ACTION_LIST"}]})"}));
        // Only the wait for the list is cancelled.
        CancelWhenWaiting canceller(delay,
                                    [] { return MyCardDeskFrame::g_sslConnection != nullptr; });
        std::vector<ShownMessage> shown;
        LogWatch log;
        {
            GTestModalHook hook(__FILE__, __LINE__, "race");
            ExpectDialog<MyVerifyPinDlg> pin = TypePin("1234");
            ExpectMessage box(shown);
            hook.AddExpectation(pin);
            hook.AddExpectation(box);
            OpenServices();
            // The box is expected only when Cancel won.
        }
        const bool open = MyCardDeskFrame::g_sslConnection != nullptr;
        if (shown.empty()) {
            ++listed;
            EXPECT_TRUE(open);
            EXPECT_EQ(ServicesState::Services(Frame()).size(), 1u);
            EXPECT_EQ(MainNotebook()->GetSelection(), PAGE_SERVICES);
            EXPECT_FALSE(HasRecord(log.Records(), "Request canceled by user"));
        } else {
            ++cancelled;
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].message, kListFailed);
            EXPECT_FALSE(open);
            EXPECT_TRUE(NobodyLoggedInOn(FrameState::AuthSlot(Frame())));
            EXPECT_NE(MainNotebook()->GetSelection(), PAGE_SERVICES);
            EXPECT_TRUE(HasRecord(log.Records(), "Request canceled by user"));
        }
        Frame()->ClearInformation(false);
    }
    // Both outcomes were seen across the delays.
    EXPECT_GT(listed, 0);
    EXPECT_GT(cancelled, 0);
}

} // namespace
