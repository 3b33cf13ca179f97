/*
 * Supports PKCS#11 tests in three ways: it starts virtual card processes behind fixed PC/SC
 * readers, steers them over a Unix control socket, and loads the PKCS#11 module with dlopen to
 * query slots, tokens and objects. Paths come from environment variables. The source directory
 * locates profiles, PKI files and the card script, and the install prefix locates the module. A
 * VirtualCard forks a Python card, waits for its control socket and then for the reader to report
 * the card. Its commands then go through Control, each answered by one JSON line. Module wraps the
 * function list and finalizes and unloads it at destruction; TempDir and DeriveProfile provide
 * edited copies of committed profiles.
 */
#include "testbed_card.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace testbed {

// Each entry pairs a reader name with the base port passed to that reader's card process.
// VirtualCard adds EIDKD_TESTBED_PORT_OFFSET to the port, and uses the name both to wait on the
// reader and to find its slot.
const ReaderInfo kReaders[4] = {
    {"Kaldor Test Reader 00 00", 0x9C40},
    {"Kaldor Test Reader 00 01", 0x9C41},
    {"Kaldor Virtual Contactless Reader With A Particularly Long Descriptive Name 00 00", 0x9C50},
    {"Kaldor Virtual Contactless Reader With A Particularly Long Descriptive Name 00 01", 0x9C51},
};

// Throws instead of returning, so an unset variable stops the test with the variable's name rather
// than producing paths built from nothing.
std::string Env(const char *name)
{
    const char *v = getenv(name);
    if (!v)
        throw std::runtime_error(std::string("environment variable missing: ") + name);
    return v;
}

std::string SourceDir()
{
    return Env("EIDKD_SOURCE_DIR");
}
std::string ModulePath()
{
    // The module is expected at lib/eidkd-pkcs11.so under the install prefix given by
    // EIDKD_PREFIX.
    return Env("EIDKD_PREFIX") + "/lib/eidkd-pkcs11.so";
}
std::string PkiFile(const std::string &relative)
{
    return SourceDir() + "/testbed/pki/" + relative;
}
std::string ProfilePath(const std::string &name)
{
    return SourceDir() + "/testbed/card/profiles/" + name + ".json";
}

std::vector<unsigned char> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // Reads the whole file in binary mode; the braced {} argument is the default-constructed
    // end-of-stream iterator.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

TempDir::TempDir()
{
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/eidkd-p11-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // Removes the directory and everything in it through the shell. Failure is only printed,
    // because a destructor must not throw.
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", path_.c_str());
}

namespace {

// Forks and execs python3 with args placed after the interpreter path, then waits and returns its
// exit code. It returns -1 if the child ended by a signal; 127 means execv failed in the child,
// which uses _exit to skip the parent's exit handlers and stream flushes.
int RunPython(const std::vector<std::string> &args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("/usr/bin/python3"));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv("/usr/bin/python3", argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Run with -c: argv[1] is the base profile, argv[2] the output file, argv[3] a JSON object of
// dotted paths. Numeric segments index lists, and missing dict keys are created as empty objects.
// At the last key, None deletes a dict key and any other value overwrites. Example:
// {"token.secrets.pin1.tries": 1} sets data["token"]["secrets"]["pin1"]["tries"] to 1.
const char kDeriveScript[] = R"(
import json, sys
base, out, edits = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
data = json.load(open(base))
for path, value in edits.items():
    node, keys = data, path.split(".")
    for k in keys[:-1]:
        node = node[int(k)] if isinstance(node, list) else node.setdefault(k, {})
    last = keys[-1]
    if isinstance(node, list):
        node[int(last)] = value
    elif value is None:
        node.pop(last, None)
    else:
        node[last] = value
json.dump(data, open(out, "w"))
)";

} // namespace

std::string DeriveProfile(const TempDir &dir, const std::string &base, const std::string &edits)
{
    // Gives each derived profile in the process its own file: profile-1.json, then profile-2.json,
    // and so on.
    static int counter = 0;
    std::string out = dir.path() + "/profile-" + std::to_string(++counter) + ".json";
    // A nonzero exit becomes an exception naming the base and the edits; this covers a Python
    // error such as a bad path or invalid JSON, and 127 from a failed exec.
    if (RunPython({"-c", kDeriveScript, ProfilePath(base), out, edits}) != 0)
        throw std::runtime_error("cannot derive a profile from " + base + " with " + edits);
    return out;
}

bool WaitCard(const std::string &reader, bool present, int timeoutMs)
{
    SCARDCONTEXT ctx;
    // Without a PC/SC context the card counts as not reached: false is returned at once, with no
    // retry.
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
        return false;
    // Polls instead of blocking. Each round passes a zero timeout with SCARD_STATE_UNAWARE, so the
    // current reader state comes back immediately, and then sleeps 50 ms until the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ok = false;
    while (std::chrono::steady_clock::now() < deadline) {
        SCARD_READERSTATE st {};
        st.szReader = reader.c_str();
        st.dwCurrentState = SCARD_STATE_UNAWARE;
        if (SCardGetStatusChange(ctx, 0, &st, 1) == SCARD_S_SUCCESS) {
            // A present but mute card counts as absent, so waiting for presence also waits until
            // the card answers.
            bool is =
                (st.dwEventState & SCARD_STATE_PRESENT) && !(st.dwEventState & SCARD_STATE_MUTE);
            if (is == present) {
                ok = true;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The context is released on both the found path and the timeout path.
    SCardReleaseContext(ctx);
    return ok;
}

VirtualCard::VirtualCard(const std::string &profile, int reader, bool removed)
{
    // reader must be 0 to 3, an index into kReaders.
    reader_ = kReaders[reader].name;
    char tmpl[] = "/tmp/eidkd-vcard-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    // The card script creates its Unix control socket at this path, and the socket's appearance is
    // what the loop below waits for.
    control_ = dir_ + "/control";
    // A name without a slash is a committed profile; anything with a slash, such as a
    // DeriveProfile result, is used as a path as it stands.
    std::string path = profile.find('/') == std::string::npos ? ProfilePath(profile) : profile;
    std::string vcard = SourceDir() + "/testbed/card/vcard.py";
    // The ports of the testbed's shard this test runs in (testbed/shard.sh).
    const char *offset = getenv("EIDKD_TESTBED_PORT_OFFSET");
    // Example: reader 1 (0x9C41, that is 40001) with offset 100 gives port 40101; without the
    // variable the base port is used.
    std::string port = std::to_string(kReaders[reader].port + (offset ? atoi(offset) : 0));
    pid_ = fork();
    if (pid_ == 0) {
        // The child becomes the leader of a new process group, apart from the test's group.
        setpgid(0, 0);
        std::vector<const char *> argv = {"/usr/bin/python3", vcard.c_str(),   "--profile",
                                          path.c_str(),       "--port",        port.c_str(),
                                          "--control",        control_.c_str()};
        if (removed)
            argv.push_back("--removed");
        argv.push_back(nullptr);
        execv(argv[0], const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    // Waits up to 500 x 20 ms, about 10 s, for the socket. If the child exits first, the
    // constructor throws with the profile path. If the socket never appears, the loop just ends
    // and a later Control fails to connect.
    for (int i = 0; i < 500 && access(control_.c_str(), F_OK) != 0; ++i) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the virtual card ended at start with profile " + path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A card started removed is not expected in the reader; otherwise the reader must report a
    // responsive card within WaitCard's default 10 s.
    if (!removed && !WaitCard(reader_, true))
        throw std::runtime_error("the virtual card did not show up in " + reader_);
}

VirtualCard::~VirtualCard()
{
    // Asks the card to quit and swallows any error so the destructor cannot throw. It then polls
    // up to 150 x 20 ms, about 3 s, before SIGKILL and a blocking reap.
    if (pid_ > 0) {
        try {
            Control("quit");
        } catch (...) {
        }
        int status;
        bool ended = false;
        for (int i = 0; i < 150 && !ended; ++i) {
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        // Waits up to 5 s for the reader to show no card before the directory goes; the result is
        // not checked.
        WaitCard(reader_, false, 5000);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

// Each command uses a fresh connection: one newline-terminated line goes out, and one line comes
// back, read a byte at a time until newline or end of stream.
std::string VirtualCard::Control(const std::string &command)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The zero-initialized address and the size minus one keep sun_path terminated even if the
    // path is cut.
    strncpy(addr.sun_path, control_.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("cannot reach the card's control channel");
    }
    std::string line = command + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        close(fd);
        throw std::runtime_error("control write");
    }
    std::string answer;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        answer += c;
    close(fd);
    // Success is recognized only by the exact text "ok": true with one space; any other answer
    // throws with the command and the answer.
    if (answer.find("\"ok\": true") == std::string::npos)
        throw std::runtime_error(command + ": " + answer);
    return answer;
}

// Remove and Insert both send the command and then throw if pcscd has not reported the new state
// within WaitCard's default 10 s.
void VirtualCard::Remove()
{
    Control("remove");
    if (!WaitCard(reader_, false))
        throw std::runtime_error("card still present");
}

void VirtualCard::Insert()
{
    Control("insert");
    if (!WaitCard(reader_, true))
        throw std::runtime_error("card not present");
}

void VirtualCard::SetProfile(const std::string &profile)
{
    // Applies the same slash rule as the constructor. Only the card's acknowledgement is checked,
    // with no reader wait.
    Control("profile " + (profile.find('/') == std::string::npos ? ProfilePath(profile) : profile));
}

// Collects every string following "apdu": " in the one-line log answer, in order; the values must
// contain no escaped quotes. Example: {"apdu": "00A4"} yields "00A4".
std::vector<std::string> VirtualCard::Apdus()
{
    std::string log = Control("log");
    std::vector<std::string> out;
    const std::string key = "\"apdu\": \"";
    for (size_t p = log.find(key); p != std::string::npos; p = log.find(key, p)) {
        p += key.size();
        out.push_back(log.substr(p, log.find('"', p) - p));
    }
    return out;
}

void VirtualCard::ClearLog()
{
    Control("clearlog");
}

Module::Module(bool initialize)
{
    // RTLD_NOW resolves every symbol at load, so an unresolved symbol fails here with dlerror's
    // text. RTLD_LOCAL keeps the module's symbols out of later global lookups.
    handle_ = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    if (!get || get(&f_) != CKR_OK)
        throw std::runtime_error("C_GetFunctionList");
    // With initialize false the library is loaded and the function list fetched, but C_Initialize
    // is left to the caller.
    if (initialize && f_->C_Initialize(nullptr) != CKR_OK)
        throw std::runtime_error("C_Initialize");
}

Module::~Module()
{
    // C_Finalize is called whatever state the test left the module in, and its return value is
    // ignored.
    f_->C_Finalize(nullptr);
    dlclose(handle_);
}

// PKCS#11 text fields are fixed-size, space-padded and not null-terminated, so trailing spaces are
// removed.
std::string Trim(const unsigned char *field, size_t size)
{
    std::string s(reinterpret_cast<const char *>(field), size);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Counts the slots and then fills them; CK_FALSE includes slots without a token. The match is by
// prefix, with the trimmed description as the start of the reader name, so a name cut to the
// 64-byte slotDescription field still matches. An empty description is skipped so it cannot match
// every reader.
CK_SLOT_ID Module::SlotOf(const std::string &reader)
{
    CK_ULONG n = 0;
    if (f_->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK)
        return CK_UNAVAILABLE_INFORMATION;
    std::vector<CK_SLOT_ID> slots(n);
    if (f_->C_GetSlotList(CK_FALSE, slots.data(), &n) != CKR_OK)
        return CK_UNAVAILABLE_INFORMATION;
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_SLOT_INFO info;
        if (f_->C_GetSlotInfo(slots[i], &info) != CKR_OK)
            continue;
        std::string d = Trim(info.slotDescription, sizeof info.slotDescription);
        if (!d.empty() && reader.compare(0, d.size(), d) == 0)
            return slots[i];
    }
    return CK_UNAVAILABLE_INFORMATION;
}

CK_FLAGS Module::TokenFlags(CK_SLOT_ID slot)
{
    CK_TOKEN_INFO info;
    // Returns 0 on failure, so a missing token reads as having no flags set.
    if (f_->C_GetTokenInfo(slot, &info) != CKR_OK)
        return 0;
    return info.flags;
}

CK_SESSION_HANDLE Module::Open(CK_SLOT_ID slot, CK_FLAGS flags)
{
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = f_->C_OpenSession(slot, flags, nullptr, nullptr, &s);
    if (rv != CKR_OK)
        throw std::runtime_error("C_OpenSession failed: " + std::to_string(rv));
    return s;
}

CK_RV Module::Login(CK_SESSION_HANDLE s, CK_USER_TYPE user, const std::string &pin)
{
    // An empty pin is passed as a null pointer with length 0; the CK_RV is returned for the test
    // to compare.
    return f_->C_Login(
        s, user,
        pin.empty() ? nullptr : reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data())),
        pin.size());
}

// Lists token objects (CKA_TOKEN true) of one class, taking one handle per call until none is
// returned or a call fails. If the init call fails, the list is empty.
std::vector<CK_OBJECT_HANDLE> Module::Find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls)
{
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, sizeof yes}};
    std::vector<CK_OBJECT_HANDLE> out;
    if (f_->C_FindObjectsInit(s, tmpl, 2) != CKR_OK)
        return out;
    CK_OBJECT_HANDLE h;
    CK_ULONG n = 0;
    while (f_->C_FindObjects(s, &h, 1, &n) == CKR_OK && n == 1)
        out.push_back(h);
    f_->C_FindObjectsFinal(s);
    return out;
}

// First call with a null pValue learns the length, the second fills a buffer of that size. Any
// failure returns an empty vector, so empty can also mean a zero-length value.
std::vector<unsigned char> Module::Attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                                        CK_ATTRIBUTE_TYPE t)
{
    CK_ATTRIBUTE a = {t, nullptr, 0};
    if (f_->C_GetAttributeValue(s, o, &a, 1) != CKR_OK)
        return {};
    std::vector<unsigned char> v(a.ulValueLen);
    a.pValue = v.data();
    if (f_->C_GetAttributeValue(s, o, &a, 1) != CKR_OK)
        return {};
    // Keeps the length reported by the second call.
    v.resize(a.ulValueLen);
    return v;
}

std::vector<CK_SLOT_ID> Module::Events()
{
    std::vector<CK_SLOT_ID> out;
    CK_SLOT_ID all[64];
    CK_ULONG n = 64;
    f_->C_GetSlotList(CK_FALSE, all, &n);
    CK_SLOT_ID slot;
    // Non-blocking C_WaitForSlotEvent yields one queued event per call until it returns anything
    // but CKR_OK. The cap of 100 ends the loop even if events keep arriving.
    while (out.size() < 100 && f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK)
        out.push_back(slot);
    return out;
}

} // namespace testbed
