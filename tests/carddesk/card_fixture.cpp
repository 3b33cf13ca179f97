// Virtual cards in the testbed's readers and CardDesk's card pages
// (card_fixture.h).

#include "card_fixture.h"

#include <dirent.h>

#include "gui_harness.h"

#include "app.h"
#include "carddesk_paths.h"
#include "pkcs11_handles.h"

#include <wx/filename.h>
#include <wx/textctrl.h>

#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Each reader pairs the name that PC/SC lists with the vpcd port its virtual card connects to. The
// VirtualCard constructor adds TestbedPortOffset to this port, so tests running in parallel shards
// reach their own cards.
const Reader kTestReader01 = {"Kaldor Test Reader 00 01", 40001};
// The two long names agree in their first 64 bytes and differ only after them. A slot description
// cut at 64 bytes therefore begins both names, which the tests of ambiguous readers rely on.
const Reader kLongReader00 = {
    "Kaldor Virtual Contactless Reader With A Particularly Long Descriptive Name 00 00", 40016};
const Reader kLongReader01 = {
    "Kaldor Virtual Contactless Reader With A Particularly Long Descriptive Name 00 01", 40017};
// This is a name only: no shown code starts a card in this reader, so the tests use it as a reader
// that stays empty.
const char kTestReader00[] = "Kaldor Test Reader 00 00";

int TestbedPortOffset()
{
    const char *offset = std::getenv("EIDKD_TESTBED_PORT_OFFSET");
    // An unset variable gives 0, and atoi also yields 0 for text that is not a number.
    return offset != nullptr ? std::atoi(offset) : 0;
}

std::string SourceDir()
{
    const char *dir = std::getenv("EIDKD_SOURCE_DIR");
    // The environment variable overrides the fallback built into the binary, so the profiles and
    // scripts can be found in another source tree.
    return dir != nullptr ? dir : EIDKD_SOURCE_DIR_FALLBACK;
}

std::string Profile(const std::string &name)
{
    return SourceDir() + "/testbed/card/profiles/" + name + ".json";
}

std::string ReadBytes(const std::string &path)
{
    // Reads the whole file in binary mode. A missing or unreadable file gives an empty string,
    // which then fails any comparison with expected bytes.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The card's presence in a reader, as PC/SC sees it: a blocking wait for the
// reader's changes.
bool WaitForCard(const std::string &reader, bool present)
{
    SCARDCONTEXT context;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    using Clock = std::chrono::steady_clock;
    // A single deadline covers the whole wait. Each call gets only the time that is left, so
    // retries and repeated changes never stretch the wait past 10 s.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    SCARD_READERSTATE state {};
    state.szReader = reader.c_str();
    // UNAWARE makes the first call return at once with the current state. A card that is already
    // in, or already out, is then seen without waiting for a change.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool reached = false;
    while (!reached) {
        const long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        const LONG rv = SCardGetStatusChange(context, static_cast<DWORD>(left), &state, 1);
        if (rv == SCARD_S_SUCCESS) {
            // A mute card, present but not answering its reset, counts as absent. A card process
            // that has not answered yet is therefore not taken as ready.
            const bool isPresent = (state.dwEventState & SCARD_STATE_PRESENT) != 0
                                   && (state.dwEventState & SCARD_STATE_MUTE) == 0;
            // The loop ends only when the seen state matches the wanted one; any other change just
            // leads to the next wait.
            reached = isPresent == present;
            // From here on the call returns at the reader's next change.
            state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        } else if (rv != static_cast<LONG>(SCARD_E_TIMEOUT)) {
            // A reader not (yet) listed, say: ask again a little later.
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The context is released on every path once it was established, the timeout included.
    SCardReleaseContext(context);
    return reached;
}

// One virtual card process in a reader, stopped when the object goes.
VirtualCard::VirtualCard(const Reader &reader, const std::string &profile) : m_reader(reader.name)
{
    // mkdtemp fills in the XXXXXX in place. If it fails, the object keeps m_pid -1 and m_ready
    // false, so Ready() reports the failure and the destructor has nothing to stop.
    char dir[] = "/tmp/carddesk-card-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return;
    m_dir = dir;
    // The card script is given this socket path. The loop below takes its existence as the sign
    // that the control channel is up.
    m_control = m_dir + "/control";
    const std::string script = SourceDir() + "/testbed/card/vcard.py";
    const std::string port = std::to_string(reader.port + TestbedPortOffset());
    m_pid = fork();
    if (m_pid == 0) {
        // The child leads its own process group, so the destructor's kill(-m_pid) also reaches any
        // process the script starts.
        setpgid(0, 0);
        execl("/usr/bin/python3", "python3", script.c_str(), "--profile", profile.c_str(), "--port",
              port.c_str(), "--control", m_control.c_str(), static_cast<char *>(nullptr));
        // Only reached if execl fails. _exit keeps the child from running the parent's atexit
        // handlers and flushing its copied stdio buffers; 127 is the usual code for a command that
        // could not be run.
        _exit(127);
    }
    // Waits at most 250 × 20 ms = 5 s for the control socket and stops early once it exists. A
    // timeout here is not an error by itself: WaitForCard decides readiness.
    for (int i = 0; i < 250 && access(m_control.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The card is ready only once PC/SC reports it in this reader, which can take up to another 10
    // s.
    m_ready = WaitForCard(m_reader, true);
}

VirtualCard::~VirtualCard()
{
    if (m_pid > 0) {
        // The process is first asked to quit over the control channel; its answer is not needed.
        Control("quit");
        int status;
        bool ended = false;
        // Polls up to 150 × 20 ms = 3 s for the exit. waitpid reaps the child, so it is not left
        // as a zombie.
        for (int i = 0; i < 150 && !ended; ++i) {
            ended = waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            // The negative pid sends the signal to the whole process group set up in the child.
            kill(-m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        // Waits until PC/SC sees the reader empty, so the next card in this reader does not meet
        // the old card's state.
        WaitForCard(m_reader, false);
    }
    // The directory is removed even when no process was started.
    if (!m_dir.empty())
        wxFileName::Rmdir(m_dir, wxPATH_RMDIR_RECURSIVE);
}

std::string VirtualCard::Control(const std::string &command)
{
    // Each command uses a connection of its own. One line goes out, and the answer is read byte by
    // byte up to the first line feed, which is dropped. A failed connect or write gives an empty
    // answer.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The {} initialiser leaves the last byte zero, so a path that is too long is cut but stays
    // terminated.
    std::strncpy(address.sun_path, m_control.c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        const std::string line = command + "\n";
        if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
            char c;
            while (read(fd, &c, 1) == 1 && c != '\n')
                answer += c;
        }
    }
    close(fd);
    return answer;
}

std::vector<std::string> VirtualCard::Apdus()
{
    // The log is taken and then cleared, so each call returns only what arrived since the previous
    // call.
    const std::string log = Control("log");
    Control("clearlog");
    std::vector<std::string> apdus;
    const std::string key = "\"apdu\": \"";
    // Each search starts after the key just found, so every "apdu" value is taken once, in log
    // order. A log of two entries yields two strings in the order the card received them.
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at)) {
        at += key.size();
        apdus.push_back(log.substr(at, log.find('"', at) - at));
    }
    return apdus;
}

bool VirtualCard::Replay(const std::string &profile)
{
    // The new profile applies from the next insertion. Removing and then inserting, each waited
    // for through PC/SC, makes the reader see a fresh card. && skips the insertion when the
    // removal did not complete.
    Control("profile " + profile);
    return Remove() && Insert();
}

bool VirtualCard::Remove()
{
    Control("remove");
    return WaitForCard(m_reader, false);
}

bool VirtualCard::RemoveAfter(int apdus)
{
    const std::string answer = Control("remove_after " + std::to_string(apdus));
    // Only the literal "ok": true in the answer line counts as accepted; an empty or any other
    // answer gives false.
    return answer.find("\"ok\": true") != std::string::npos;
}

bool VirtualCard::Insert()
{
    Control("insert");
    return WaitForCard(m_reader, true);
}

// A profile of the testbed with some keys replaced (dotted paths, list
// indices as numbers), written into `dir`.
std::string DeriveProfile(const std::string &dir, const std::string &base, const std::string &edits)
{
    // The counter keeps file names unique within the process, so two derived profiles never
    // overwrite each other. For example, the third call writes profile-3.json.
    static int counter = 0;
    const std::string out = dir + "/profile-" + std::to_string(++counter) + ".json";
    // The script gets argv[1] as the base profile, argv[2] as the output and argv[3] as a JSON
    // object of dotted path to value. A numeric segment indexes a list, so
    // "token.tokens.0.objects" replaces the whole object list of the first token.
    const std::string script = R"(
import json, sys
data = json.load(open(sys.argv[1]))
for path, value in json.loads(sys.argv[3]).items():
    node, keys = data, path.split(".")
    for key in keys[:-1]:
        node = node[int(key)] if isinstance(node, list) else node[key]
    last = keys[-1]
    if isinstance(node, list) and int(last) == len(node):
        node.append(value)
    elif isinstance(node, list):
        node[int(last)] = value
    else:
        node[last] = value
json.dump(data, open(sys.argv[2], "w"))
)";
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/bin/python3", "python3", "-c", script.c_str(), base.c_str(), out.c_str(),
              edits.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Any failure, such as a missing key in the script or 127 from a failed exec, gives the empty
    // string that callers assert against.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

std::string Bytes(const wxMemoryBuffer &buffer)
{
    // Copies the buffer's bytes, zero bytes included, so DER data compares byte for byte with
    // ReadBytes.
    return std::string(static_cast<const char *>(buffer.GetData()), buffer.GetDataLen());
}

// The texts of the value fields of a page of the certificate notebook.
std::vector<wxString> Fields(int page)
{
    std::vector<wxString> texts;
    // The texts come in the order FindAll returns the page's text controls; the tests' expected
    // vectors follow that order.
    for (wxTextCtrl *field : FindAll<wxTextCtrl>(CertificateNotebook()->GetPage(page)))
        texts.push_back(field->GetValue());
    return texts;
}

std::vector<bool> FieldsEnabled(int page)
{
    std::vector<bool> enabled;
    // IsThisEnabled reports the field's own state, not its parents', so a disabled page does not
    // turn every entry false.
    for (wxTextCtrl *field : FindAll<wxTextCtrl>(CertificateNotebook()->GetPage(page)))
        enabled.push_back(field->IsThisEnabled());
    return enabled;
}

bool Contains(const std::vector<std::string> &records, const std::string &record)
{
    return std::find(records.begin(), records.end(), record) != records.end();
}

size_t Count(const std::vector<std::string> &records, const std::string &record)
{
    return static_cast<size_t>(std::count(records.begin(), records.end(), record));
}

void CardWindowTest::SetUp()
{
    // An ASSERT in SetUp ends the test before its body runs.
    ASSERT_TRUE(wxFileExists(g_pkcs11ModulePath)) << "no PKCS#11 module at " << g_pkcs11ModulePath;
    char dir[] = "/tmp/carddesk-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
    // Both the frame's preference and the saved one are cleared, so no earlier test's preferred
    // reader steers the choice of card.
    FrameState::PreferredReader(Frame()).clear();
    App().m_userConfig->Write(kPreferredReaderKey, wxString());
    ASSERT_TRUE(Frame()->InitializePkcs11Module());
    // Slot events of earlier tests are old news.
    Frame()->UpdateState(false);
    Frame()->ClearInformation(false);
    // Each test starts with no card slot chosen.
    FrameState::CardSlot(Frame()) = kNoCardSlot;
}

void CardWindowTest::TearDown()
{
    // An empty m_dir means SetUp stopped before mkdtemp, so there is nothing here to undo.
    if (m_dir.empty())
        return;
    Frame()->ClearInformation(false);
    // The card is stopped before the frame looks at the slots again, so UpdateState sees the
    // reader empty.
    m_card.reset();
    // UpdateState is only called while a module is loaded.
    if (App().m_cryptoki != nullptr)
        Frame()->UpdateState(false);
    FrameState::CardSlot(Frame()) = kNoCardSlot;
    FrameState::PreferredReader(Frame()).clear();
    // Pending events are handled before the directory goes, so nothing queued by this test reaches
    // the next one.
    ProcessPending();
    wxFileName::Rmdir(m_dir, wxPATH_RMDIR_RECURSIVE);
}

void CardWindowTest::InsertCard(const std::string &profile, const std::string &edits)
{
    const std::string path =
        edits.empty() ? Profile(profile) : DeriveProfile(m_dir, Profile(profile), edits);
    ASSERT_FALSE(path.empty());
    // The old card is stopped first, so its reader is empty before the new process starts in the
    // same reader.
    m_card.reset();
    m_card.reset(new VirtualCard(kTestReader01, path));
    ASSERT_TRUE(m_card->Ready());
    Click(FindButton(MainNotebook()->GetPage(0), "Card Information"));
    ProcessPending();
    ASSERT_NE(FrameState::CardSlot(Frame()), kNoCardSlot);
    // Drains the APDU log, so the test's next Apdus() call sees only what its own actions sent.
    m_card->Apdus();
}

size_t OpenDescriptors()
{
    size_t count = 0;
    // The count includes "." and "..", and the descriptor opendir holds itself. It is only
    // meaningful when compared with another count made the same way.
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

::testing::AssertionResult NobodyLoggedInOn(CK_SLOT_ID slot)
{
    CK_FUNCTION_LIST_PTR functions = App().m_cryptoki->m_functionList;
    eidkd::Pkcs11Session session(functions);
    // In PKCS#11 a login applies to all sessions of the application, so the state of a fresh
    // read-only session shows whether anyone is logged in on the token.
    CK_RV rv = session.Open(slot, CKF_SERIAL_SESSION);
    CK_SESSION_INFO info {};
    if (rv == CKR_OK)
        rv = functions->C_GetSessionInfo(session.Get(), &info);
    if (rv != CKR_OK)
        return ::testing::AssertionFailure()
               << "slot " << slot << ": " << wxString(CK_RVtoName(rv));
    // CKS_RO_PUBLIC_SESSION means no login; a logged-in user would show as another state, whose
    // number the failure message prints.
    if (info.state != CKS_RO_PUBLIC_SESSION)
        return ::testing::AssertionFailure() << "slot " << slot << " state " << info.state;
    return ::testing::AssertionSuccess();
}
