// CardDesk's reader names against a PC/SC service that lists no reader at
// all: a second, real pcscd with an empty reader configuration, given its
// socket the way systemd hands one over, so that the testbed's pcscd and its
// files stay untouched. The PC/SC client library reads PCSCLITE_CSOCK_NAME
// once per process, so this program talks to that pcscd only.

#include "collecting_log.h"
#include "app.h"
#include "main_frame.h"
#include "slot_reader.h"

#include <gtest/gtest.h>

#include <wx/init.h>
#include <wx/log.h>

#include <winscard.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// pcscd in the foreground on a socket of its own, without readers.
class EmptyPcscd
{
public:
    explicit EmptyPcscd(const std::string &dir)
    {
        const std::string config = dir + "/reader.conf.d";
        m_socket = dir + "/pcscd.comm";
        if (mkdir(config.c_str(), 0700) != 0)
            return;
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (listener < 0 || m_socket.size() >= sizeof address.sun_path)
            return;
        m_socket.copy(address.sun_path, m_socket.size());
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || listen(listener, 16) != 0) {
            close(listener);
            return;
        }
        const std::string log = dir + "/pcscd.log";
        m_pid = fork();
        if (m_pid == 0) {
            // Socket activation: the listening socket is descriptor 3.
            if (listener != 3) {
                dup2(listener, 3);
                close(listener);
            }
            setenv("LISTEN_FDS", "1", 1);
            setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
            if (std::freopen(log.c_str(), "w", stdout) == nullptr)
                _exit(126);
            dup2(STDOUT_FILENO, STDERR_FILENO);
            execl("/usr/sbin/pcscd", "pcscd", "--foreground", "--config", config.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(listener);
    }

    ~EmptyPcscd()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status;
            bool ended = false;
            for (int i = 0; i < 100 && !ended; ++i) {
                ended = waitpid(m_pid, &status, WNOHANG) == m_pid;
                if (!ended)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!ended) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
    }

    bool Started() const { return m_pid > 0; }
    const std::string &Socket() const { return m_socket; }

private:
    std::string m_socket;
    pid_t m_pid = -1;
};

EmptyPcscd *g_pcscd;

class NoReaders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_pcscd != nullptr && g_pcscd->Started());
        m_log = new CollectingLog;
        delete wxLog::SetActiveTarget(m_log);
        wxLog::EnableLogging(true);
    }
    void TearDown() override { delete wxLog::SetActiveTarget(nullptr); }

    CollectingLog *m_log;
};

TEST_F(NoReaders, AnEmptyListIsNoFailure)
{
    // The service itself answers: an empty list is its own code.
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context),
              SCARD_S_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(SCardListReaders(context, nullptr, nullptr, &size), SCARD_E_NO_READERS_AVAILABLE);
    SCardReleaseContext(context);

    std::string narrow = "untouched";
    EXPECT_FALSE(MyCardDeskFrame::GetMatchingSmartCardReader("Kaldor Test Reader 00 00", narrow));
    EXPECT_FALSE(MyCardDeskFrame::GetMatchingSmartCardReader("", narrow));
    EXPECT_EQ(narrow, "untouched");
    wxString wide = "untouched";
    EXPECT_FALSE(MyCardDeskFrame::GetMatchingSmartCardReader(wxString("Kaldor"), wide));
    EXPECT_EQ(wide, "untouched");
    for (const bool tokenPresent : {true, false}) {
        const SlotReader reader = MatchSlotReader("Kaldor Test Reader 00 00", tokenPresent);
        EXPECT_EQ(reader.kind, SlotReader::kNone);
        EXPECT_TRUE(reader.name.empty());
    }
    EXPECT_TRUE(m_log->lines.empty()) << m_log->lines.front();
}

} // namespace

// The application class links in; its start-up is not run here.
wxIMPLEMENT_APP_NO_MAIN(MyApp);

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // As root the second pcscd would take over the testbed's pid file.
    if (geteuid() == 0) {
        std::fprintf(stderr, "run as an unprivileged user: pcscd as root would replace the "
                             "files of the testbed's pcscd\n");
        return 2;
    }
    char dir[] = "/tmp/carddesk-no-readers-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 2;
    int result = 2;
    {
        // Started while the process has a single thread, before the toolkit.
        EmptyPcscd pcscd(dir);
        g_pcscd = &pcscd;
        // Before the first PC/SC call of the process.
        setenv("PCSCLITE_CSOCK_NAME", pcscd.Socket().c_str(), 1);
        wxInitializer init;
        if (init.IsOk())
            result = RUN_ALL_TESTS();
        g_pcscd = nullptr;
        if (result != 0)
            std::system(("cat '" + std::string(dir) + "/pcscd.log' >&2").c_str());
    }
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return result;
}
