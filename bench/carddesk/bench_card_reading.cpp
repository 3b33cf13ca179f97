// Figures for CardDesk reading a card: the time from a click on "Card
// Information" to the filled certificate pages, beside OpenSC's pkcs11-tool
// reading the same two certificates through the same module in the same run;
// and the APDUs the card received for one read, beside the fewest that
// reading both tokens needs. A virtual card plays in a reader of the PC/SC
// testbed. Started by scripts/bench.sh.

#include "bench_figures.h"
#include "card_fixture.h"
#include "gui_harness.h"

#include "app.h"
#include "cryptoki.h"
#include "main_frame.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {

using bench::Clock;
using bench::Milliseconds;
using bench::Summary;

int Reads()
{
    const char *text = std::getenv("CARDDESK_BENCH_READS");
    const int reads = text != nullptr ? std::atoi(text) : 20;
    return std::max(reads, 1);
}

// One read as the user starts it, from a window that shows no card.
double ClickCardInformation()
{
    Frame()->ClearInformation(false);
    FrameState::CardSlot(Frame()) = kNoCardSlot;
    wxButton *button = FindButton(MainNotebook()->GetPage(0), "Card Information");
    const Clock::time_point start = Clock::now();
    Click(button);
    ProcessPending();
    const Clock::duration took = Clock::now() - start;
    EXPECT_NE(FrameState::CardSlot(Frame()), kNoCardSlot);
    EXPECT_FALSE(Fields(0)[0].empty());
    EXPECT_FALSE(Fields(1)[0].empty());
    return Milliseconds(took);
}

bool Run(const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// pkcs11-tool reads the authentication certificate (CKA_ID 01) from the
// authentication token and the signature certificate (02) from the other.
double PkcsToolReadsBoth(CK_SLOT_ID authSlot, CK_SLOT_ID signSlot)
{
    const Clock::time_point start = Clock::now();
    for (const auto &[slot, id] : {std::pair {authSlot, "01"}, std::pair {signSlot, "02"}}) {
        const bool read =
            Run({"/usr/bin/pkcs11-tool", "--module", g_modulePath, "--slot", std::to_string(slot),
                 "--read-object", "--type", "cert", "--id", id, "--output-file", "/dev/null"});
        EXPECT_TRUE(read) << "pkcs11-tool on slot " << slot;
    }
    return Milliseconds(Clock::now() - start);
}

// The value lengths of the certificate objects of a token.
std::vector<CK_ULONG> CertificateLengths(CK_SLOT_ID slot)
{
    CK_FUNCTION_LIST_PTR f = App().m_cryptoki->m_functionList;
    std::vector<CK_ULONG> lengths;
    CK_SESSION_HANDLE session;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return lengths;
    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    CK_ATTRIBUTE query = {CKA_CLASS, &certificate, sizeof certificate};
    if (f->C_FindObjectsInit(session, &query, 1) == CKR_OK) {
        CK_OBJECT_HANDLE object;
        CK_ULONG found = 0;
        while (f->C_FindObjects(session, &object, 1, &found) == CKR_OK && found == 1) {
            CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
            if (f->C_GetAttributeValue(session, object, &value, 1) == CKR_OK)
                lengths.push_back(value.ulValueLen);
        }
        f->C_FindObjectsFinal(session);
    }
    f->C_CloseSession(session);
    return lengths;
}

void PrintApdus(const std::vector<std::string> &apdus)
{
    std::map<std::string, int> counts;
    for (const std::string &apdu : apdus)
        ++counts[bench::ApduKind(apdu)];
    for (const auto &[kind, count] : counts)
        std::printf("    %4d  %s\n", count, kind.c_str());
}

TEST(Bench, CardReading)
{
    const Reader reader = kTestReader01;
    VirtualCard card(reader, Profile("token-ilsa"));
    ASSERT_TRUE(card.Ready());
    App().m_userConfig->Write("PreferedReader", wxString());
    ASSERT_TRUE(Frame()->InitializePkcs11Module());
    Frame()->UpdateState(false);
    const int reads = Reads();
    std::printf("card reading: profile token-ilsa in \"%s\", module %s\n", reader.name,
                g_modulePath.c_str());

    // The first read after start-up, then the rest.
    card.Apdus();
    const double first = ClickCardInformation();
    const std::vector<std::string> apdus = card.Apdus();
    std::vector<double> clicks;
    for (int i = 0; i < reads; ++i)
        clicks.push_back(ClickCardInformation());
    const CK_SLOT_ID authSlot = FrameState::AuthSlot(Frame());
    const CK_SLOT_ID signSlot = FrameState::SignSlot(Frame());

    card.Apdus();
    std::vector<double> tool;
    for (int i = 0; i < reads; ++i)
        tool.push_back(PkcsToolReadsBoth(authSlot, signSlot));
    card.Apdus();
    PkcsToolReadsBoth(authSlot, signSlot);
    const std::vector<std::string> toolApdus = card.Apdus();

    std::printf("\ntime from the \"Card Information\" click to the filled pages\n");
    std::printf("  CardDesk, first read after start-up: %.1f ms\n", first);
    std::printf("  CardDesk, later reads: %s\n", Summary(clicks).c_str());
    std::printf("  pkcs11-tool, the same two certificates (two runs, --read-object): %s\n",
                Summary(tool).c_str());

    // The fewest: one SELECT, TOKEN INFO for each token (its label tells the
    // tokens apart), OBJECT LIST for each, and every certificate read in
    // full (only its content tells a CA certificate from the user's).
    int reading = 0;
    size_t certificates = 0, bytes = 0;
    for (CK_SLOT_ID slot : {authSlot, signSlot})
        for (CK_ULONG length : CertificateLengths(slot)) {
            ++certificates;
            bytes += length;
            reading += static_cast<int>((length + 255) / 256);
        }
    const int fewestToken = 1 + 2 + 2 + reading;
    // The token applet's own commands and its selection.
    const auto forTokens = [](const std::string &apdu) {
        const std::string kind = bench::ApduKind(apdu);
        return kind == "SELECT token applet"
               || (apdu.rfind("80 ", 0) == 0 && kind != "GET DATA 9F7F (chip OS)");
    };
    const long tokenApdus = std::count_if(apdus.begin(), apdus.end(), forTokens);

    std::printf("\nAPDUs the card received for one CardDesk read: %zu\n", apdus.size());
    PrintApdus(apdus);
    std::printf("  of them for the two tokens (token applet SELECT and its commands): %ld\n",
                tokenApdus);
    std::printf("  fewest that reading both tokens needs: %d (1 SELECT, 2 TOKEN INFO, "
                "2 OBJECT LIST, %d READ OBJECT for %zu certificates of %zu bytes)\n",
                fewestToken, reading, certificates, bytes);
    std::printf("\nAPDUs the card received for pkcs11-tool's two reads: %zu\n", toolApdus.size());
    PrintApdus(toolApdus);
}

} // namespace
