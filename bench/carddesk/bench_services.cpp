// Figures for the Services page: the time from entering the page (PIN1 typed
// by the benchmark) to the listed services, beside a minimal client that logs
// in with PIN1, takes the same key and certificate from the same card engine,
// makes the same TLS 1.2 handshake and the same ASK_FOR_ACTION_LIST exchange
// with the same server, in the same run; and the card's APDUs for one
// connection; and, each alone, the steps of the page the minimal client has
// no need of; and the page's connection through a real HTTP proxy (tinyproxy)
// beside the direct one; and the time of each step of the page beside the
// same step of the minimal client. Started by scripts/bench.sh.

#include "bench_figures.h"
#include "card_fixture.h"
#include "gui_harness.h"
#include "proxies.h"
#include "services_fixture.h"
#include "services_server.h"

#include "app.h"
#include "carddesk_paths.h"
#include "cryptoki.h"
#include "main_frame.h"
#include "pin_dialogs.h"
#include "provisioning_message.h"

#include <wx/fileconf.h>
#include <wx/filename.h>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using bench::Milliseconds;
using bench::Summary;

// The ends of the steps of one page entry or one minimal client's run, in
// order, and the time each took, step by step, over the runs.
struct StepClock {
    Clock::time_point start;
    std::vector<std::pair<std::string, Clock::time_point>> ends;

    void Start()
    {
        ends.clear();
        start = Clock::now();
    }
    void End(const char *step) { ends.emplace_back(step, Clock::now()); }
};

struct StepTimes {
    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> times;

    // Each step's time since the end of the one before; what follows the
    // last step up to `end` as "(after the last step)".
    void Add(const StepClock &clock, Clock::time_point end)
    {
        Clock::time_point last = clock.start;
        for (const auto &[step, at] : clock.ends) {
            Put(step, Milliseconds(at - last));
            last = at;
        }
        Put("(after the last step)", Milliseconds(end - last));
    }
    void Put(const std::string &step, double took)
    {
        if (times.count(step) == 0)
            order.push_back(step);
        times[step].push_back(took);
    }
};

StepClock g_pageSteps;

void PageStepEnd(const char *step)
{
    g_pageSteps.End(step);
}

int Runs()
{
    const char *text = std::getenv("CARDDESK_BENCH_CONNECTIONS");
    return std::max(text != nullptr ? std::atoi(text) : 10, 1);
}

// The card data cleared (which closes a connection) and the card read anew.
void ReadCard()
{
    Frame()->ClearInformation(false);
    FrameState::CardSlot(Frame()) = kNoCardSlot;
    Click(FindButton(MainNotebook()->GetPage(0), "Card Information"));
    ProcessPending();
    EXPECT_NE(FrameState::CardSlot(Frame()), kNoCardSlot);
}

// The Services page entered; the time from the page change to the listed
// services. With `steps`, each step's time is added to them.
double EnterServices(StepTimes *steps = nullptr)
{
    MyCardDeskFrame::g_servicesStepEnd = PageStepEnd;
    wxTEST_DIALOG(
        {
            g_pageSteps.Start();
            MainNotebook()->SetSelection(2);
            ProcessPending();
        },
        TypePin("1234"));
    const Clock::time_point end = Clock::now();
    MyCardDeskFrame::g_servicesStepEnd = nullptr;
    EXPECT_NE(MyCardDeskFrame::g_sslConnection, nullptr);
    if (steps != nullptr)
        steps->Add(g_pageSteps, end);
    return Milliseconds(end - g_pageSteps.start);
}

// The minimal client: the same login, key, certificate, handshake and
// exchange, nothing else.
double MinimalClient(CK_SLOT_ID slot, const std::string &port, const wxMemoryBuffer &certificate,
                     StepTimes &steps)
{
    CK_FUNCTION_LIST_PTR f = App().m_cryptoki->m_functionList;
    StepClock clock;
    clock.Start();
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(
        f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        CKR_OK);
    clock.End("session");
    char pin[] = "1234";
    EXPECT_EQ(f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin), 4), CKR_OK);
    clock.End("login");

    ENGINE *engine = ENGINE_by_id("eidkd");
    EXPECT_NE(engine, nullptr);
    ENGINE_init(engine);
    const std::string prefix = "slot_" + std::to_string(slot) + "-label_";
    EVP_PKEY *key =
        ENGINE_load_private_key(engine, (prefix + "Authentication Key").c_str(), nullptr, nullptr);
    struct {
        const char *id;
        X509 *certificate;
    } parameters = {nullptr, nullptr};
    const std::string certificateId = prefix + "Authentication Certificate";
    parameters.id = certificateId.c_str();
    ENGINE_ctrl_cmd(engine, "LOAD_CERT_CTRL", 0, &parameters, nullptr, 0);
    EXPECT_NE(key, nullptr);
    EXPECT_NE(parameters.certificate, nullptr);
    clock.End("key and certificate");

    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_TLSv1_3 | SSL_OP_NO_SSLv3);
    SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_use_certificate(context, parameters.certificate);
    SSL_CTX_use_PrivateKey(context, key);
    clock.End("TLS context");
    BIO *connection = BIO_new_ssl_connect(context);
    BIO_set_conn_hostname(connection, ("127.0.0.1:" + port).c_str());
    EXPECT_EQ(BIO_do_connect(connection), 1);
    clock.End("connection and handshake");

    CAskForActionListMessage request(static_cast<const unsigned char *>(certificate.GetData()),
                                     static_cast<unsigned int>(certificate.GetDataLen()));
    std::vector<unsigned char> frame;
    request.Encode(frame);
    EXPECT_EQ(BIO_write(connection, frame.data(), static_cast<int>(frame.size())),
              static_cast<int>(frame.size()));
    unsigned char reply[4096];
    EXPECT_GT(BIO_read(connection, reply, sizeof reply), 0);
    clock.End("services list exchange");
    const Clock::time_point end = Clock::now();
    steps.Add(clock, end);
    const double took = Milliseconds(end - clock.start);

    BIO_free_all(connection);
    SSL_CTX_free(context);
    X509_free(parameters.certificate);
    EVP_PKEY_free(key);
    ENGINE_finish(engine);
    ENGINE_free(engine);
    f->C_Logout(session);
    f->C_CloseSession(session);
    ERR_clear_error();
    return took;
}

// The steps of the page that the minimal client has no need of, each alone:
// the engine's enumeration before the login, the PIN status read for the PIN
// dialog, and that dialog built and destroyed.
struct PageSteps {
    std::vector<double> enumeration, pinStatus, dialog;
};

void TimePageSteps(CK_SLOT_ID slot, PageSteps &steps)
{
    ENGINE *engine = ENGINE_by_id("eidkd");
    ASSERT_NE(engine, nullptr);
    Clock::time_point start = Clock::now();
    ENGINE_ctrl_cmd(engine, "RE_ENUMERATE", 0, nullptr, nullptr, 0);
    steps.enumeration.push_back(Milliseconds(Clock::now() - start));
    ENGINE_free(engine);

    bool pinPad = false;
    int tries = 0, pukTries = 0;
    unsigned long minLength = 0, maxLength = 0;
    start = Clock::now();
    EXPECT_EQ(Frame()->GetPinInformation(slot, pinPad, tries, pukTries, minLength, maxLength),
              CKR_OK);
    steps.pinStatus.push_back(Milliseconds(Clock::now() - start));

    start = Clock::now();
    {
        MyVerifyPinDlg dialog(Frame(), tries, minLength, maxLength);
        dialog.SetIcon(Frame()->GetIcon());
    }
    steps.dialog.push_back(Milliseconds(Clock::now() - start));
}

TEST(Bench, ServicesConnection)
{
    char dir[] = "/tmp/carddesk-bench-services-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    VirtualCard card(kTestReader01, Profile("token-ilsa"));
    ASSERT_TRUE(card.Ready());
    App().m_userConfig->Write("PreferedReader", wxString());
    TestServer server(SourceDir(), dir, {R"({"services": [{"sequence": 1, "names": {"EN": "Renew"}},
                                        {"sequence": 2, "names": {"EN": "Update"}}]})"},
                      {"--connections", "0"});
    ASSERT_FALSE(server.port.empty());
    ASSERT_TRUE(Frame()->InitializePkcs11Module());
    Frame()->UpdateState(false);
    StageSystemIni("ServerInfo=127.0.0.1:" + server.port + "\n");
    const int runs = Runs();
    std::printf("services connection: profile token-ilsa in \"%s\", test server on 127.0.0.1:%s\n",
                kTestReader01.name, server.port.c_str());

    // The first connection loads the engine; then one whose APDUs are counted.
    ReadCard();
    const double first = EnterServices();
    ReadCard();
    card.Apdus();
    EnterServices();
    const std::vector<std::string> apdus = card.Apdus();

    TinyProxy proxy(dir, server.port);
    ASSERT_FALSE(proxy.port.empty());
    std::printf("tinyproxy on 127.0.0.1:%s\n", proxy.port.c_str());

    std::vector<double> carddesk, minimal, proxied;
    PageSteps steps;
    StepTimes pageSteps, minimalSteps;
    for (int i = 0; i < runs; ++i) {
        ReadCard();
        carddesk.push_back(EnterServices(&pageSteps));
        // The same through the proxy.
        ReadCard();
        App().m_userConfig->Write("Services/ProxyInfo", wxString("127.0.0.1:" + proxy.port));
        proxied.push_back(EnterServices());
        App().m_userConfig->DeleteEntry("Services/ProxyInfo", true);
        // The page's connection and login are ended before the minimal
        // client uses the same card.
        ReadCard();
        minimal.push_back(MinimalClient(FrameState::AuthSlot(Frame()), server.port,
                                        FrameState::AuthCert(Frame()), minimalSteps));
        TimePageSteps(FrameState::AuthSlot(Frame()), steps);
    }

    std::printf("\ntime from entering the Services page (PIN1 typed) to the listed services\n");
    std::printf("  CardDesk, first connection (loads the engine): %.1f ms\n", first);
    std::printf("  CardDesk: %s\n", Summary(carddesk).c_str());
    std::printf("  minimal client (login, engine key, handshake, ASK_FOR_ACTION_LIST): %s\n",
                Summary(minimal).c_str());
    std::printf("  ratio of the medians: %.2f (goal: 1.2 at most)\n",
                bench::Median(carddesk) / bench::Median(minimal));

    std::printf("\nthe same page through an HTTP proxy (tinyproxy on this machine)\n");
    std::printf("  CardDesk through the proxy: %s\n", Summary(proxied).c_str());
    std::printf("  ratio of the medians, through the proxy to direct: %.2f\n",
                bench::Median(proxied) / bench::Median(carddesk));

    const double others = bench::Median(steps.enumeration) + bench::Median(steps.pinStatus)
                          + bench::Median(steps.dialog);
    std::printf("\nsteps of the page the minimal client has no need of, each alone\n");
    std::printf("  engine enumeration (RE_ENUMERATE) before the login: %s\n",
                Summary(steps.enumeration).c_str());
    std::printf("  PIN1 status read for the dialog: %s\n", Summary(steps.pinStatus).c_str());
    std::printf("  PIN1 dialog built and destroyed: %s\n", Summary(steps.dialog).c_str());
    std::printf("  CardDesk's median less these three medians: %.1f ms, ratio %.2f\n",
                bench::Median(carddesk) - others,
                (bench::Median(carddesk) - others) / bench::Median(minimal));

    // Each step of the page beside the same step of the minimal client, in
    // the page's order: a step that grows shows by its name.
    std::printf("\neach step of the page beside the minimal client's (medians, ms)\n");
    std::printf("  %-28s %9s %9s\n", "step", "CardDesk", "minimal");
    for (const std::string &step : pageSteps.order) {
        const auto mine = minimalSteps.times.find(step);
        char theirs[32] = "-";
        if (mine != minimalSteps.times.end())
            std::snprintf(theirs, sizeof theirs, "%.1f", bench::Median(mine->second));
        std::printf("  %-28s %9.1f %9s\n", step.c_str(), bench::Median(pageSteps.times[step]),
                    theirs);
    }
    for (const std::string &step : minimalSteps.order)
        if (pageSteps.times.count(step) == 0)
            std::printf("  %-28s %9s %9.1f\n", step.c_str(), "-",
                        bench::Median(minimalSteps.times[step]));

    std::map<std::string, int> counts;
    for (const std::string &apdu : apdus)
        ++counts[bench::ApduKind(apdu)];
    std::printf("\nAPDUs the card received for one connection: %zu\n", apdus.size());
    for (const auto &[kind, count] : counts)
        std::printf("    %4d  %s\n", count, kind.c_str());
    Frame()->ClearInformation(false);
    wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
}

} // namespace
