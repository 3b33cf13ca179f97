// Help > Save support report: gathers what the support asks about (versions,
// system, readers, the module's file, tokens, chip information, services
// settings, the end of the log) and saves the report (core/support_report)
// where the user chooses.

#include "main_frame.h"

#include "app.h"
#include "carddesk_paths.h"
#include "pcsc_handles.h"
#include "proxy_setting.h"
#include "support_report.h"

#include <wx/datetime.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <openssl/crypto.h>
#include <winscard.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/utsname.h>
#include <vector>

namespace {

std::string Utf8(const wxString &text)
{
    return std::string(text.utf8_str());
}

// Turns a blank-padded fixed-width byte field, as PKCS#11 slot and token info structures hold
// them, into a string without its trailing spaces: "ABC  " of length 5 gives "ABC", and an
// all-space field gives an empty string.
std::string Field(const unsigned char *text, size_t length)
{
    std::string value(reinterpret_cast<const char *>(text), length);
    const size_t end = value.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : value.substr(0, end + 1);
}

// Joins the kernel name, release and machine from uname with spaces, then appends each PRETTY_NAME
// value of /etc/os-release after ", ". Either part may be missing, and if both are, the result is
// empty.
std::string OperatingSystem()
{
    std::string text;
    struct utsname names;
    if (uname(&names) == 0)
        text = std::string(names.sysname) + " " + names.release + " " + names.machine;
    std::ifstream release("/etc/os-release");
    std::string line;
    while (std::getline(release, line)) {
        // rfind at position 0 only tests whether the line starts with the key; 12 below is the
        // key's length.
        if (line.rfind("PRETTY_NAME=", 0) != 0)
            continue;
        std::string name = line.substr(12);
        // Quotes are stripped only when they enclose the whole value.
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
            name = name.substr(1, name.size() - 2);
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

std::string Locale()
{
    std::string text;
    for (const auto &category :
         {std::make_pair(LC_CTYPE, "LC_CTYPE"), std::make_pair(LC_MESSAGES, "LC_MESSAGES"),
          std::make_pair(LC_TIME, "LC_TIME")}) {
        // A null locale argument queries the current setting without changing it. The result reads
        // like "LC_CTYPE=…, LC_MESSAGES=…, LC_TIME=…", with "?" for a category that returns null.
        const char *name = std::setlocale(category.first, nullptr);
        text += std::string(text.empty() ? "" : ", ") + category.second + "="
                + (name != nullptr ? name : "?");
    }
    return text;
}

// Each reader with its card's presence and ATR, as PC/SC sees them now.
void ListReaders(SupportReportData &data)
{
    eidkd::PcscContext context;
    // Each PC/SC step runs only while rv still holds success, so the first failure carries through
    // to the checks below.
    LONG rv = context.Establish(SCARD_SCOPE_USER);
    DWORD length = 0;
    if (rv == SCARD_S_SUCCESS)
        rv = SCardListReaders(context.Get(), nullptr, nullptr, &length);
    // One extra byte keeps the buffer non-empty even when the size query failed and left length at
    // 0.
    std::vector<char> names(length + 1);
    if (rv == SCARD_S_SUCCESS)
        rv = SCardListReaders(context.Get(), nullptr, names.data(), &length);
    // No reader attached is not reported as an error: the reader list stays empty and readersError
    // unset.
    if (rv == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE))
        return;
    if (rv != SCARD_S_SUCCESS) {
        data.readersError = pcsc_stringify_error(rv);
        return;
    }
    // The reader names form a multi-string: NUL-separated names ended by an empty name.
    for (const char *name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
        SupportReaderEntry reader;
        reader.name = name;
        SCARD_READERSTATE state = {};
        state.szReader = name;
        // An unaware current state with a zero timeout makes SCardGetStatusChange return the
        // reader's present state at once instead of waiting.
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        if (SCardGetStatusChange(context.Get(), 0, &state, 1) == SCARD_S_SUCCESS
            && (state.dwEventState & SCARD_STATE_PRESENT) != 0) {
            reader.cardPresent = true;
            // The ATR length is clamped to the buffer so a bad cbAtr cannot read past rgbAtr.
            reader.atr.assign(state.rgbAtr,
                              state.rgbAtr + std::min<DWORD>(state.cbAtr, sizeof state.rgbAtr));
        }
        data.readers.push_back(reader);
    }
}

// Keeps a text that names a holder for the reports of this run; it is
// never logged.
void RememberHolderText(const std::string &text)
{
    // The application-wide list outlives each report, so holders seen earlier in the run stay
    // hidden in later reports.
    std::vector<std::string> &texts = wxGetApp().m_holderTexts;
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return;
    // Trims spaces on both sides; empty or all-space texts return above, and a trimmed text
    // already listed is not added twice. For example, "  Ann " is stored as "Ann".
    const std::string trimmed = text.substr(first, text.find_last_not_of(' ') - first + 1);
    if (std::find(texts.begin(), texts.end(), trimmed) == texts.end())
        texts.push_back(trimmed);
}

} // namespace

void MyCardDeskFrame::RememberHolder(const wxString &firstName, const wxString &lastName,
                                     const wxString &personalNumber)
{
    // The names whole, in both orders, and each of their words.
    RememberHolderText(Utf8(firstName + " " + lastName));
    RememberHolderText(Utf8(lastName + " " + firstName));
    for (const wxString &name : {firstName, lastName}) {
        RememberHolderText(Utf8(name));
        // A NUL escape character turns escaping off, so every space splits. Empty pieces from
        // repeated spaces are dropped by RememberHolderText.
        for (const wxString &word : wxSplit(name, ' ', '\0'))
            RememberHolderText(Utf8(word));
    }
    RememberHolderText(Utf8(personalNumber));
}

void MyCardDeskFrame::HandleMenuSupportReport(wxCommandEvent &)
{
    const FlowScope flow(*this);
    wxLogMessage("Support report requested");
    const wxString path =
        wxFileSelector(_("Please choose where to save the support report"), wxEmptyString,
                       "carddesk-support-report.txt", "txt", _("Text files (*.txt)|*.txt"),
                       wxFD_SAVE | wxFD_OVERWRITE_PROMPT, this);
    // wxFileSelector returns an empty path when the user cancels.
    if (path.empty()) {
        wxLogMessage("Request canceled by user");
        return;
    }

    std::string report;
    {
        // The busy cursor covers only the gathering and building, and is gone before the error or
        // info dialog shows.
        wxBusyCursor busy;
        report = BuildSupportReport(GatherSupportReport());
    }
    if (!WriteWhole(path, report.data(), report.size())) {
        wxLogMessage("I/O error while writing the support report");
        Error(_("Failed to write the support report to the selected file.\n"
                "Please check disk permissions"));
        return;
    }
    wxLogMessage("Support report saved");
    Info(_("The support report has been saved. Please read it before you send it."));
}

SupportReportData MyCardDeskFrame::GatherSupportReport()
{
    SupportReportData data;
    data.introduction = Utf8(
        _("This report helps the support to find out why the card or its reader does not work.\n"
          "It contains: the versions of CardDesk and of its libraries; the operating system and\n"
          "the language settings; the card readers, whether a card is in each, and the card's\n"
          "answer to reset (ATR); the PKCS#11 module and the card's tokens (their labels without\n"
          "the holder's name, their flags and PIN tries, the serial number's last four "
          "characters);\n"
          "the chip information; the services server and whether a proxy is used (its host "
          "only);\n"
          "and the last 300 lines of CardDesk's log.\n"
          "It contains no PIN, PUK or CAN, no name, no personal number and no certificate: what\n"
          "could name the card holder is left out or replaced by [hidden].\n"
          "Please read it before you send it."));
    // Local time in ISO form, with a space between date and time.
    data.created = Utf8(wxDateTime::Now().FormatISOCombined(' '));

    data.programVersion = CARDDESK_VERSION;
    data.toolkitVersion = Utf8(wxGetLibraryVersionInfo().GetVersionString());
    data.opensslVersion = OpenSSL_version(OPENSSL_VERSION);
    data.pcscliteVersion = PCSCLITE_VERSION_NUMBER;
    data.operatingSystem = OperatingSystem();
    data.locale = Locale();
    data.language = Utf8(MyApp::LanguageName(CurrentLanguage()));

    // What could name the holder or the user, wherever it shows up: the
    // holder shown now and those of the cards shown before in this run.
    for (const CertificatePage *page : {&m_auth, &m_sign})
        RememberHolder(page->firstName->GetValue(), page->lastName->GetValue(),
                       page->personalNumber->GetValue());
    // This copies the list after the holders shown now were added to it. Token texts found below
    // are pushed to both lists separately.
    data.privateTexts = wxGetApp().m_holderTexts;
    data.privateTexts.push_back(Utf8(wxGetUserId()));
    data.privateTexts.push_back(Utf8(wxGetUserName()));
    data.privateTexts.push_back(Utf8(wxGetHomeDir()));

    ListReaders(data);

    // The module is described by its file; of its functions the report calls
    // only those that the card pages call too.
    data.modulePath = g_pkcs11ModulePath;
    data.moduleFile = DescribeFile(g_pkcs11ModulePath);
    // When the module does not load, the token list stays empty and only the module's file is
    // described.
    data.moduleLoaded = InitializePkcs11Module();
    if (data.moduleLoaded) {
        CK_FUNCTION_LIST_PTR functions = m_cryptoki->m_functionList;
        CK_ULONG count = 0;
        std::vector<CK_SLOT_ID> slots;
        // CK_TRUE lists only slots holding a token. The second call may lower count, and a failed
        // second call sets it to 0, so the resize below leaves only filled entries.
        if (functions->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK) {
            slots.resize(count);
            if (functions->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK)
                count = 0;
            slots.resize(count);
        }
        for (CK_SLOT_ID slot : slots) {
            CK_SLOT_INFO slotInfo;
            CK_TOKEN_INFO tokenInfo;
            // A slot is left out when either its slot info or its token info cannot be read.
            if (functions->C_GetSlotInfo(slot, &slotInfo) != CKR_OK
                || functions->C_GetTokenInfo(slot, &tokenInfo) != CKR_OK)
                continue;
            SupportTokenEntry token;
            token.slot = slot;
            token.slotDescription =
                Field(slotInfo.slotDescription, sizeof slotInfo.slotDescription);
            token.label = Field(tokenInfo.label, sizeof tokenInfo.label);
            token.serialNumber = Field(tokenInfo.serialNumber, sizeof tokenInfo.serialNumber);
            token.flags = tokenInfo.flags;
            bool pinPad = false;
            unsigned long minLength = 0, maxLength = 0;
            // Only the PIN tries are kept for the report; the PIN pad flag and length bounds are
            // dropped.
            GetPinInformation(slot, pinPad, token.userTries, token.soTries, minLength, maxLength);
            // The label's holder part and the full serial number are hidden
            // in the log as well.
            const size_t open = token.label.rfind(" (");
            RememberHolderText(token.label.substr(0, open));
            RememberHolderText(token.serialNumber);
            data.privateTexts.push_back(token.label.substr(0, open));
            data.privateTexts.push_back(token.serialNumber);
            data.tokens.push_back(token);
        }
    }

    // As the Parameters page shows it.
    for (const auto &row : {std::make_pair(m_aiaInstalledLabel, m_aiaInstalled),
                            std::make_pair(m_aiaVersionLabel, m_aiaVersion),
                            std::make_pair(m_aiaStatusLabel, m_aiaStatus),
                            std::make_pair(m_chipOsVersionLabel, m_chipOsVersion)})
        if (!row.second->GetValue().empty())
            data.chipInformation.emplace_back(Utf8(row.first->GetLabel()),
                                              Utf8(row.second->GetValue()));

    wxString server = wxString::FromUTF8(m_defaultServer);
    // The compiled-in default server stays when the key is missing from the system configuration.
    m_systemConfig->Read(kServerInfoKey, &server);
    data.server = Utf8(server);
    wxString proxy;
    // A proxy counts as set only when its setting is non-empty. If parsing fails, proxySet is
    // still true but the host stays empty, and the port is never reported.
    if (m_userConfig->Read(kProxyInfoKey, &proxy) && !proxy.empty()) {
        data.proxySet = true;
        std::string host, port;
        if (ParseProxyInfo(Utf8(proxy), host, port))
            data.proxyHost = host;
    }

    // These are the results of the last status check as the frame recorded them, not a new check.
    data.statusChecked = m_statusCheck.ran;
    data.statusOutcome = m_statusCheck.outcome;
    data.statusHost = m_statusCheck.host;

    // The whole log is read into memory in binary mode. A missing or unreadable log gives empty
    // text, and only the last kSupportLogLines lines go into the report.
    std::ifstream log(wxGetApp().m_logFilePath.fn_str().data(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    data.logLines = LastLines(text, kSupportLogLines);
    return data;
}
