// Figures for the services relay: CardDesk carrying out a service whose
// script is one APDU list of 200 short APDUs (A), and one whose script is 200
// lists of one APDU each (B), beside a direct client that does the same with
// nothing in between, in the same run. Started by scripts/bench.sh.
//
// CardDesk's side is MyCardDeskFrame::ExecuteAction run as "Start selected
// service(s)" runs it: on a worker thread that hands its end to the progress
// dialog (MyActionStatusDlg) as ActionStatusThread does, while this thread
// sits in the dialog's modal loop. wx keeps the worker's log records and this
// thread writes them to the log file on idle, meanwhile, as it does for a
// user. A run is timed from the worker's start to its end, over the
// connection the Services page opened (PIN1 typed by the benchmark), through
// a CPcscReader connected beforehand as a run's reader is after its first
// list. For reference, the same with the worker's log switched off.
//
// The direct side is the least a client can do for the same service: the
// test server only speaks the provisioning protocol, so instead of an echo
// the direct client holds its own TLS 1.2 connection to the same server
// (the same client options; the card holder's certificate and key from
// files, so that its handshake costs the card nothing) and plays the same
// conversation: EXECUTE_ACTION, each APDU_LIST decoded, its APDUs sent with
// SCardTransmit inside one SCardBeginTransaction/End on its own handle to the
// same reader, APDU_LIST_RESULT of the last answer, until ACTION_FINISHED.
// That is, per list, the same transaction, the same transmits and the same
// TLS round trip of the same byte counts, and the same server work; what it
// leaves out (GET RESPONSE chaining, the response checks, the log) is the
// relay's own cost. No answer here asks for a GET RESPONSE.

#include "bench_figures.h"
#include "card_fixture.h"
#include "gui_harness.h"
#include "services_fixture.h"
#include "services_server.h"

#include "action_payloads.h"
#include "action_status.h"
#include "app.h"
#include "carddesk_paths.h"
#include "events.h"
#include "main_frame.h"
#include "pcsc_reader.h"
#include "pin_dialogs.h"
#include "provisioning_message.h"

#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/thread.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <winscard.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using bench::Milliseconds;
using bench::Summary;

constexpr int kApdus = 200;
// A proprietary command of five bytes that the benchmark's card profile
// answers 90 00 at once: 19 bytes an entry, so that the list of 200 (3820
// bytes with its header) fits the 4096 bytes CardDesk reads for a frame.
constexpr char kCommand[] = "80 EC 00 00 00";
constexpr char kAnswer[] = "90 00";
constexpr int kFrameCapacity = 4096;

int Runs()
{
    const char *text = std::getenv("CARDDESK_BENCH_RUNS");
    return std::max(text != nullptr ? std::atoi(text) : 5, 1);
}

struct ServicesOf : MyCardDeskFrame {
    static std::vector<CServerAction> &Get(MyCardDeskFrame *f)
    {
        return f->*(&ServicesOf::m_services);
    }
};

// The Services page entered with PIN1 typed: the connection is open and the
// services are listed.
void EnterServices()
{
    Frame()->ClearInformation(false);
    FrameState::CardSlot(Frame()) = kNoCardSlot;
    Click(FindButton(MainNotebook()->GetPage(0), "Card Information"));
    ProcessPending();
    ASSERT_NE(FrameState::CardSlot(Frame()), kNoCardSlot);
    wxTEST_DIALOG(
        {
            MainNotebook()->SetSelection(2);
            ProcessPending();
        },
        TypePin("1234"));
    ASSERT_NE(MyCardDeskFrame::g_sslConnection, nullptr);
}

std::string ApduEntries(int count)
{
    std::string entries;
    for (int id = 1; id <= count; ++id)
        entries += std::string(id > 1 ? ", " : "") + "{\"id\": " + std::to_string(id)
                   + ", \"command\": \"" + kCommand + "\", \"expect\": \"" + kAnswer + "\"}";
    return "[" + entries + "]";
}

// Service 1: one list of 200 APDUs; service 2: 200 lists of one.
std::string Scenario()
{
    const std::string one = R"({"send": "APDU_LIST", "apdus": )" + ApduEntries(1) + "}, ";
    std::string lists;
    for (int i = 0; i < kApdus; ++i)
        lists += one;
    return R"({"services": [{"sequence": 1, "names": {"EN": "One list"}, "script": [{"send": "APDU_LIST", "apdus": )"
           + ApduEntries(kApdus) + R"(}, {"send": "ACTION_FINISHED"}]}, )"
           + R"({"sequence": 2, "names": {"EN": "Lists of one"}, "script": [)" + lists
           + R"({"send": "ACTION_FINISHED"}]}]})";
}

std::string Normalised(const std::string &hex)
{
    std::string out;
    for (char c : hex)
        if (c != ' ')
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// What the card's log showed after the runs of one side: the runs whose
// commands were exactly those sent, in order, and the counts of the others.
struct CardLog {
    int runs = 0;
    int matched = 0;
    std::vector<std::string> mismatches;

    void Check(const std::vector<std::string> &seen)
    {
        ++runs;
        bool same = seen.size() == static_cast<size_t>(kApdus);
        for (const std::string &apdu : seen)
            same = same && Normalised(apdu) == Normalised(kCommand);
        if (same) {
            ++matched;
            return;
        }
        std::map<std::string, int> kinds;
        for (const std::string &apdu : seen)
            ++kinds[bench::ApduKind(apdu)];
        std::string text = std::to_string(seen.size()) + " seen:";
        for (const auto &[kind, count] : kinds)
            text += " " + std::to_string(count) + " " + kind + ";";
        mismatches.push_back(text);
    }

    void Print(const char *side) const
    {
        std::printf("  %s: %s in %d of %d runs (%d APDUs sent each)\n", side,
                    matched == runs ? "matched" : "MISMATCH", matched, runs, kApdus);
        for (const std::string &text : mismatches)
            std::printf("      %s\n", text.c_str());
    }
};

// The times and the card's logs of one side, and of the three sides of one
// service.
struct Side {
    std::vector<double> times;
    CardLog log;
};

struct Figures {
    Side carddesk, quiet, direct;
    // The direct client's first APDU_LIST and APDU_LIST_RESULT, in bytes.
    std::pair<int, int> sizes;

    double Ratio(const Side &side) const
    {
        return bench::Median(side.times) / bench::Median(direct.times);
    }
};

// The direct client: its own TLS connection to the server and its own card
// handle in the reader, both open before any timing.
class DirectClient
{
public:
    DirectClient(const std::string &port, const std::string &pki)
    {
        m_context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_options(m_context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_TLSv1_3 | SSL_OP_NO_SSLv3);
        SSL_CTX_set_security_level(m_context, 0);
        SSL_CTX_set_verify(m_context, SSL_VERIFY_NONE, nullptr);
        const bool keyed =
            SSL_CTX_use_certificate_file(m_context, (pki + "/auth.pem").c_str(), SSL_FILETYPE_PEM)
                == 1
            && SSL_CTX_use_PrivateKey_file(m_context, (pki + "/auth.key.pem").c_str(),
                                           SSL_FILETYPE_PEM)
                   == 1;
        EXPECT_TRUE(keyed);
        m_tls = BIO_new_ssl_connect(m_context);
        BIO_set_conn_hostname(m_tls, ("127.0.0.1:" + port).c_str());
        EXPECT_EQ(BIO_do_connect(m_tls), 1);

        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &m_pcsc),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(SCardConnect(m_pcsc, kTestReader01.name, SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_card, &m_protocol),
                  SCARD_S_SUCCESS);
        ERR_clear_error();
    }
    ~DirectClient()
    {
        if (m_card != 0)
            SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        if (m_pcsc != 0)
            SCardReleaseContext(m_pcsc);
        BIO_free_all(m_tls);
        SSL_CTX_free(m_context);
    }
    DirectClient(const DirectClient &) = delete;
    DirectClient &operator=(const DirectClient &) = delete;

    // One service from EXECUTE_ACTION to ACTION_FINISHED; false at the first
    // fault. The sizes of the first list and of its result land in `sizes`.
    bool Run(const CServerAction &service, std::pair<int, int> &sizes);

    std::string Cipher() const
    {
        SSL *ssl = nullptr;
        BIO_get_ssl(m_tls, &ssl);
        return ssl != nullptr ? SSL_get_cipher_name(ssl) : "none";
    }

private:
    SSL_CTX *m_context = nullptr;
    BIO *m_tls = nullptr;
    SCARDCONTEXT m_pcsc = 0;
    SCARDHANDLE m_card = 0;
    DWORD m_protocol = 0;
};

bool DirectClient::Run(const CServerAction &service, std::pair<int, int> &sizes)
{
    const SCARD_IO_REQUEST *pci = m_protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    std::vector<unsigned char> frame;
    CProvisioningMessage(1, EXECUTE_ACTION, EncodeExecuteAction(service)).Encode(frame);
    unsigned char reply[kFrameCapacity];
    sizes = {0, 0};
    for (;;) {
        if (BIO_write(m_tls, frame.data(), static_cast<int>(frame.size()))
            != static_cast<int>(frame.size()))
            return false;
        const int length = BIO_read(m_tls, reply, sizeof reply);
        if (length <= 0)
            return false;
        std::unique_ptr<CProvisioningMessage> message(
            CProvisioningMessage::Decode(reply, static_cast<unsigned int>(length)));
        if (!message)
            return false;
        if (message->m_command == ACTION_FINISHED)
            return true;
        if (message->m_command != APDU_LIST)
            return false;
        std::vector<CServerAPDU> apdus;
        DecodeApduList(message->m_payload.data(),
                       static_cast<unsigned int>(message->m_payload.size()), apdus);
        if (apdus.empty() || SCardBeginTransaction(m_card) != SCARD_S_SUCCESS)
            return false;
        LONG rv = SCARD_S_SUCCESS;
        for (CServerAPDU &apdu : apdus) {
            unsigned char answer[258];
            DWORD answerLength = sizeof answer;
            rv = SCardTransmit(m_card, pci, apdu.m_commandApdu.data(),
                               static_cast<DWORD>(apdu.m_commandApdu.size()), nullptr, answer,
                               &answerLength);
            if (rv != SCARD_S_SUCCESS)
                break;
            apdu.m_response.assign(answer, answer + answerLength);
        }
        SCardEndTransaction(m_card, SCARD_LEAVE_CARD);
        if (rv != SCARD_S_SUCCESS)
            return false;
        frame.clear();
        CProvisioningMessage(1, APDU_LIST_RESULT, EncodeApduListResult(apdus.back())).Encode(frame);
        if (sizes.first == 0)
            sizes = {length, static_cast<int>(frame.size())};
    }
}

// CardDesk's worker for one service: ExecuteAction, then its end queued to
// the progress dialog, whose handler ends the modal loop. Unlike
// ActionStatusThread it sends no END_OF_ACTIONS afterwards, so that the
// server's side of a run is the direct client's. `quiet`: with its log
// switched off (wxLogNull, which switches off the thread it is made on).
class RelayWorker : public wxThread
{
public:
    RelayWorker(wxDialog &dialog, CPcscReader &reader, CServerAction &service, bool quiet)
        : wxThread(wxTHREAD_JOINABLE),
          m_dialog(dialog),
          m_reader(reader),
          m_service(service),
          m_quiet(quiet)
    {
    }

    // Read once the worker has been waited for.
    bool Finished() const { return m_finished; }
    bool OutOfStep() const { return m_outOfStep; }
    Clock::time_point End() const { return m_end; }

protected:
    ExitCode Entry() override
    {
        {
            std::unique_ptr<wxLogNull> logOff(m_quiet ? new wxLogNull : nullptr);
            m_finished =
                MyCardDeskFrame::ExecuteAction(&m_dialog, m_reader, &m_service, "EN", &m_outOfStep);
        }
        m_end = Clock::now();
        auto *event = new wxCommandEvent(wxEVT_THREAD_RETURNED_EVENT,
                                         m_finished ? RUN_SUCCEEDED : RUN_FAILED);
        event->SetInt(m_outOfStep ? 1 : 0);
        m_dialog.GetEventHandler()->QueueEvent(event);
        return static_cast<ExitCode>(nullptr);
    }

private:
    wxDialog &m_dialog;
    CPcscReader &m_reader;
    CServerAction &m_service;
    const bool m_quiet;
    bool m_finished = false;
    bool m_outOfStep = false;
    Clock::time_point m_end;
};

// One service carried out by CardDesk: the worker started, and the progress
// dialog shown until the worker's end reaches it; timed from the start to the
// worker's end.
double TimeCardDesk(CPcscReader &reader, CServerAction &service, bool quiet)
{
    MyActionStatusDlg dialog(Frame());
    RelayWorker worker(dialog, reader, service, quiet);
    if (worker.Create() != wxTHREAD_NO_ERROR) {
        ADD_FAILURE() << "the worker could not be created";
        return 0;
    }
    const Clock::time_point start = Clock::now();
    if (worker.Run() != wxTHREAD_NO_ERROR) {
        ADD_FAILURE() << "the worker could not be started";
        return 0;
    }
    dialog.Layout();
    dialog.Fit();
    dialog.Refresh();
    wxDialog *const outer = g_realModalDialog;
    g_realModalDialog = &dialog;
    const int result = dialog.ShowModal();
    g_realModalDialog = outer;
    worker.Wait();
    // The records the loop had not written yet, so that none is left to the
    // next run.
    wxLog::FlushActive();
    EXPECT_EQ(result, RUN_SUCCEEDED);
    EXPECT_TRUE(worker.Finished());
    EXPECT_FALSE(worker.OutOfStep());
    return Milliseconds(worker.End() - start);
}

double TimeDirect(DirectClient &direct, const CServerAction &service, std::pair<int, int> &sizes)
{
    const Clock::time_point start = Clock::now();
    const bool finished = direct.Run(service, sizes);
    const double took = Milliseconds(Clock::now() - start);
    EXPECT_TRUE(finished);
    return took;
}

size_t Occurrences(const std::string &text, const std::string &what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

TEST(Bench, ServicesRelay)
{
    char dir[] = "/tmp/carddesk-bench-actions-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // token-ilsa's table (the chip OS answer that reading the card asks for)
    // and the benchmark's command.
    const std::string profile = DeriveProfile(
        dir, Profile("token-ilsa"),
        std::string(
            R"({"apdu_table": [{"command": "80 CA 9F 7F 00", "response": "9F 7F 2A 40 90 82 31 47 91 81 02 00 00 90 00", "get_response": true}, {"command": ")")
            + kCommand + R"(", "response": ")" + kAnswer + R"("}]})");
    ASSERT_FALSE(profile.empty());
    VirtualCard card(kTestReader01, profile);
    ASSERT_TRUE(card.Ready());
    App().m_userConfig->Write("PreferedReader", wxString());
    TestServer server(SourceDir(), dir, {Scenario()}, {"--connections", "0", "--timeout", "600"});
    ASSERT_FALSE(server.port.empty());
    ASSERT_TRUE(Frame()->InitializePkcs11Module());
    Frame()->UpdateState(false);
    StageSystemIni("ServerInfo=127.0.0.1:" + server.port + "\n");
    ASSERT_NO_FATAL_FAILURE(EnterServices());
    std::vector<CServerAction> &services = ServicesOf::Get(Frame());
    ASSERT_EQ(services.size(), 2u);

    CPcscReader reader(kTestReader01.name, SCARD_SCOPE_SYSTEM);
    ASSERT_EQ(reader.connect(), SCARD_S_SUCCESS);
    DirectClient direct(server.port, SourceDir() + "/testbed/pki/cards/ilsa-dravek");
    SSL *ssl = nullptr;
    BIO_get_ssl(MyCardDeskFrame::g_sslConnection, &ssl);
    const std::string carddeskCipher = ssl != nullptr ? SSL_get_cipher_name(ssl) : "none";

    const int runs = Runs();
    std::printf("services relay: profile token-ilsa with \"%s\" answered %s, in \"%s\"; test "
                "server on 127.0.0.1:%s\n",
                kCommand, kAnswer, kTestReader01.name, server.port.c_str());
    std::printf("TLS: CardDesk %s, direct client %s\n", carddeskCipher.c_str(),
                direct.Cipher().c_str());

    // A first round of each, untimed, warms everything up; every round's
    // APDUs are checked in the card's log. Which side goes first rotates
    // from round to round.
    card.Apdus();
    Figures figures[2];
    for (int i = 0; i <= runs; ++i) {
        for (int service = 0; service < 2; ++service) {
            Figures &f = figures[service];
            for (int side = 0; side < 3; ++side) {
                double took = 0;
                Side *timed = nullptr;
                switch ((side + i) % 3) {
                case 0:
                    took = TimeCardDesk(reader, services[service], false);
                    timed = &f.carddesk;
                    break;
                case 1:
                    took = TimeDirect(direct, services[service], f.sizes);
                    timed = &f.direct;
                    break;
                default:
                    took = TimeCardDesk(reader, services[service], true);
                    timed = &f.quiet;
                    break;
                }
                timed->log.Check(card.Apdus());
                if (i > 0)
                    timed->times.push_back(took);
            }
        }
    }

    const Figures &a = figures[0], &b = figures[1];
    std::printf("\nA: one APDU_LIST of %d APDUs (frame of %d bytes, result of %d)\n", kApdus,
                a.sizes.first, a.sizes.second);
    std::printf("  CardDesk (ExecuteAction on its worker): %s\n",
                Summary(a.carddesk.times).c_str());
    std::printf("  direct (%d SCardTransmit in one transaction, TLS round trips): %s\n", kApdus,
                Summary(a.direct.times).c_str());
    std::printf("  ratio A/A': %.2f (goal: 1.1 at most)\n", a.Ratio(a.carddesk));
    std::printf("  for reference, CardDesk with its log off: %s, ratio %.2f\n",
                Summary(a.quiet.times).c_str(), a.Ratio(a.quiet));
    std::printf("\nB: %d APDU_LISTs of one APDU (frames of %d bytes, results of %d)\n", kApdus,
                b.sizes.first, b.sizes.second);
    std::printf("  CardDesk (ExecuteAction on its worker): %s\n",
                Summary(b.carddesk.times).c_str());
    std::printf("  direct (%d x one SCardTransmit in its own transaction, TLS round trip): %s\n",
                kApdus, Summary(b.direct.times).c_str());
    std::printf("  ratio B/B': %.2f (goal: 1.1 at most)\n", b.Ratio(b.carddesk));
    std::printf("  for reference, CardDesk with its log off: %s, ratio %.2f\n",
                Summary(b.quiet.times).c_str(), b.Ratio(b.quiet));

    std::printf("\nthe card's APDUs against those sent (every round, the untimed one included)\n");
    a.carddesk.log.Print("CardDesk, A");
    a.quiet.log.Print("CardDesk, log off, A");
    a.direct.log.Print("direct, A'");
    b.carddesk.log.Print("CardDesk, B");
    b.quiet.log.Print("CardDesk, log off, B");
    b.direct.log.Print("direct, B'");

    const std::string record = server.Record();
    std::printf("\nserver: %zu lists judged passed, %zu failed, %zu deviations\n",
                Occurrences(record, R"("outcome": "passed")"),
                Occurrences(record, R"("outcome": "failed")"),
                Occurrences(record, R"("event": "deviation")"));

    reader.disconnect();
    Frame()->ClearInformation(false);
    wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
}

} // namespace
