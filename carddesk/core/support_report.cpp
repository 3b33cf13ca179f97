// The support report's text, from what the window gathered.

#include "support_report.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace {

const char kHidden[] = "[hidden]";

// Private texts shorter than this are not searched for: they would hide
// ordinary words and numbers.
constexpr std::size_t kShortestPrivateText = 3;
// A run of more hex bytes than this is command or answer data: only its
// first five bytes (a command's header) and last two (a status word) stay.
constexpr std::size_t kLongestHexRun = 8;
// Base64 or hexadecimal data from this length on is hidden.
constexpr std::size_t kLongestDataRun = 40;

const char kIntroduction[] =
    "This report helps the support to find out why the card or its reader does not work.\n"
    "It contains: the versions of CardDesk and of its libraries; the operating system and\n"
    "the language settings; the card readers, whether a card is in each, and the card's\n"
    "answer to reset (ATR); the PKCS#11 module and the card's tokens (their labels without\n"
    "the holder's name, their flags and PIN tries, the serial number's last four characters);\n"
    "the chip information; the services server and whether a proxy is used (its host only);\n"
    "and the last 300 lines of CardDesk's log.\n"
    "It contains no PIN, PUK or CAN, no name, no personal number and no certificate: what\n"
    "could name the card holder is left out or replaced by [hidden].\n"
    "Please read it before you send it.";

char Lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool IsHexDigit(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool IsDataCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '=';
}

std::string Trim(const std::string &text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Replaces every occurrence of `text` (ASCII letters in either case).
void HideAll(std::string &line, const std::string &text)
{
    if (text.size() < kShortestPrivateText)
        return;
    std::string lowerLine(line.size(), ' ');
    std::transform(line.begin(), line.end(), lowerLine.begin(), Lower);
    std::string lowerText(text.size(), ' ');
    std::transform(text.begin(), text.end(), lowerText.begin(), Lower);

    std::string result;
    std::size_t from = 0;
    for (std::size_t at = lowerLine.find(lowerText); at != std::string::npos;
         at = lowerLine.find(lowerText, from)) {
        result.append(line, from, at - from).append(kHidden);
        from = at + text.size();
    }
    if (from == 0)
        return;
    result.append(line, from, std::string::npos);
    line = result;
}

// Double-quoted texts that hold a '/' are paths: the file's name may say
// whose it is.
std::string HideQuotedPaths(const std::string &line)
{
    std::string result;
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = line.find('"', from);
        const std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
        if (close == std::string::npos)
            break;
        const std::string inside = line.substr(open + 1, close - open - 1);
        result.append(line, from, open + 1 - from);
        result.append(inside.find('/') == std::string::npos ? inside : kHidden);
        result.push_back('"');
        from = close + 1;
    }
    return result.append(line, from, std::string::npos);
}

// Runs of blank-separated hex bytes longer than kLongestHexRun keep their
// first five and last two bytes.
std::string ShortenHexRuns(const std::string &line)
{
    // Words and the blanks between them are kept as they were.
    std::vector<std::pair<std::string, bool>> parts; // text, is a hex byte
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t end = line[i] == ' ' ? line.find_first_not_of(' ', i) : line.find(' ', i);
        const std::string part =
            line.substr(i, end == std::string::npos ? std::string::npos : end - i);
        parts.emplace_back(part, part.size() == 2 && IsHexDigit(part[0]) && IsHexDigit(part[1]));
        i = end == std::string::npos ? line.size() : end;
    }

    std::string result;
    std::size_t p = 0;
    while (p < parts.size()) {
        // A run: hex bytes with single blanks between them.
        std::size_t bytes = 0, q = p;
        while (q < parts.size() && parts[q].second) {
            ++bytes;
            if (q + 2 < parts.size() && parts[q + 1].first == " " && parts[q + 2].second)
                q += 2;
            else
                break;
        }
        if (bytes > kLongestHexRun) {
            std::vector<std::string> run;
            for (std::size_t k = p; k <= q; k += 2)
                run.push_back(parts[k].first);
            for (std::size_t k = 0; k < 5; ++k)
                result += run[k] + " ";
            char hidden[64];
            std::snprintf(hidden, sizeof hidden, "[%zu bytes hidden] ", run.size() - 7);
            result += hidden;
            result += run[run.size() - 2] + " " + run[run.size() - 1];
            p = q + 1;
            continue;
        }
        result += parts[p].first;
        ++p;
    }
    return result;
}

// Long runs of Base64 (or hexadecimal) characters: certificates, keys,
// other data.
std::string HideDataRuns(const std::string &line)
{
    std::string result;
    std::size_t i = 0;
    while (i < line.size()) {
        if (!IsDataCharacter(line[i])) {
            result.push_back(line[i++]);
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && IsDataCharacter(line[end]))
            ++end;
        if (end - i >= kLongestDataRun)
            result += "[data hidden]";
        else
            result.append(line, i, end - i);
        i = end;
    }
    return result;
}

const char *YesNo(bool value)
{
    return value ? "yes" : "no";
}

std::string Hex(const std::vector<unsigned char> &bytes)
{
    std::string text;
    char byte[4];
    for (unsigned char b : bytes) {
        std::snprintf(byte, sizeof byte, "%.2X ", b);
        text += byte;
    }
    if (!text.empty())
        text.pop_back();
    return text;
}

std::string Flags(unsigned long flags)
{
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%.8lX", flags);
    return hex;
}

// The PKCS#11 token flags by name.
std::string TokenFlagNames(unsigned long flags)
{
    static const std::pair<unsigned long, const char *> kNames[] = {
        {0x00000001UL, "CKF_RNG"},
        {0x00000002UL, "CKF_WRITE_PROTECTED"},
        {0x00000004UL, "CKF_LOGIN_REQUIRED"},
        {0x00000008UL, "CKF_USER_PIN_INITIALIZED"},
        {0x00000020UL, "CKF_RESTORE_KEY_NOT_NEEDED"},
        {0x00000040UL, "CKF_CLOCK_ON_TOKEN"},
        {0x00000100UL, "CKF_PROTECTED_AUTHENTICATION_PATH"},
        {0x00000200UL, "CKF_DUAL_CRYPTO_OPERATIONS"},
        {0x00000400UL, "CKF_TOKEN_INITIALIZED"},
        {0x00000800UL, "CKF_SECONDARY_AUTHENTICATION"},
        {0x00010000UL, "CKF_USER_PIN_COUNT_LOW"},
        {0x00020000UL, "CKF_USER_PIN_FINAL_TRY"},
        {0x00040000UL, "CKF_USER_PIN_LOCKED"},
        {0x00080000UL, "CKF_USER_PIN_TO_BE_CHANGED"},
        {0x00100000UL, "CKF_SO_PIN_COUNT_LOW"},
        {0x00200000UL, "CKF_SO_PIN_FINAL_TRY"},
        {0x00400000UL, "CKF_SO_PIN_LOCKED"},
        {0x00800000UL, "CKF_SO_PIN_TO_BE_CHANGED"},
    };
    std::string names;
    for (const auto &name : kNames)
        if (flags & name.first)
            names += std::string(names.empty() ? "" : ", ") + name.second;
    return names;
}

std::string Tries(int tries)
{
    if (tries == 0)
        return "0 (blocked)";
    return tries >= 3 ? "3 or more" : std::to_string(tries);
}

} // namespace

std::vector<std::string> LastLines(const std::string &text, std::size_t count)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        from = end + 1;
    }
    if (lines.size() > count)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

std::string MaskTokenLabel(const std::string &label)
{
    const std::string trimmed = Trim(label);
    if (trimmed.empty())
        return trimmed;
    const std::size_t open = trimmed.rfind('(');
    if (trimmed.back() == ')' && open != std::string::npos && open > 0)
        return std::string(kHidden) + " " + trimmed.substr(open);
    return kHidden;
}

std::string ShortenSerial(const std::string &serial)
{
    const std::string trimmed = Trim(serial);
    if (trimmed.empty())
        return trimmed;
    return "..." + trimmed.substr(trimmed.size() > 4 ? trimmed.size() - 4 : 0);
}

std::string MaskLogLine(const std::string &line, const std::vector<std::string> &privateTexts)
{
    std::string masked = line;
    static const char kLabelRecord[] = "Token Label = ";
    const std::size_t label = masked.find(kLabelRecord);
    if (label != std::string::npos) {
        const std::size_t value = label + sizeof kLabelRecord - 1;
        masked = masked.substr(0, value) + MaskTokenLabel(masked.substr(value));
    }
    // The longest first, so that a name is hidden whole before its parts.
    std::vector<std::string> texts = privateTexts;
    std::sort(texts.begin(), texts.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const std::string &text : texts)
        HideAll(masked, Trim(text));
    masked = HideQuotedPaths(masked);
    masked = ShortenHexRuns(masked);
    return HideDataRuns(masked);
}

std::string BuildSupportReport(const SupportReportData &data)
{
    std::ostringstream out;
    out << "CardDesk support report\n"
        << "=======================\n"
        << (data.introduction.empty() ? kIntroduction : data.introduction) << "\n\n";
    if (!data.created.empty())
        out << "Created: " << data.created << "\n\n";

    out << "[Program]\n"
        << "CardDesk: " << data.programVersion << "\n"
        << "wxWidgets: " << data.toolkitVersion << "\n"
        << "OpenSSL: " << data.opensslVersion << "\n"
        << "pcsc-lite: " << data.pcscliteVersion << "\n\n";

    out << "[System]\n"
        << "Operating system: " << data.operatingSystem << "\n"
        << "Locale: " << data.locale << "\n"
        << "Language of CardDesk: " << data.language << "\n\n";

    out << "[Card readers]\n";
    if (!data.readersError.empty())
        out << "Not listed: " << data.readersError << "\n";
    else if (data.readers.empty())
        out << "None\n";
    for (const SupportReaderEntry &reader : data.readers) {
        out << "Reader: " << reader.name << "\n"
            << "  Card: " << (reader.cardPresent ? "present" : "absent") << "\n";
        if (reader.cardPresent)
            out << "  ATR: " << Hex(reader.atr) << "\n";
    }
    out << "\n";

    out << "[PKCS#11 module]\n"
        << "Path: " << data.modulePath << "\n"
        << "Loaded: " << YesNo(data.moduleLoaded) << "\n";
    if (data.moduleLoaded)
        out << "Cryptoki version: " << data.cryptokiMajor << "." << data.cryptokiMinor << "\n"
            << "Manufacturer: " << Trim(data.moduleManufacturer) << "\n"
            << "Library: " << Trim(data.moduleDescription) << ", version " << data.libraryMajor
            << "." << data.libraryMinor << "\n"
            << "Flags: " << Flags(data.moduleFlags) << "\n";
    out << "\n";

    out << "[Tokens]\n";
    if (data.tokens.empty())
        out << "None\n";
    for (const SupportTokenEntry &token : data.tokens) {
        std::string label = MaskTokenLabel(token.label);
        std::string description = token.slotDescription;
        for (const std::string &text : data.privateTexts) {
            HideAll(label, Trim(text));
            HideAll(description, Trim(text));
        }
        out << "Slot " << token.slot << ": " << description << "\n"
            << "  Label: " << label << "\n"
            << "  Serial number: " << ShortenSerial(token.serialNumber) << "\n"
            << "  Flags: " << Flags(token.flags);
        const std::string names = TokenFlagNames(token.flags);
        if (!names.empty())
            out << " (" << names << ")";
        out << "\n"
            << "  PIN tries left: " << Tries(token.userTries) << "\n"
            << "  PUK tries left: " << Tries(token.soTries) << "\n";
    }
    out << "\n";

    out << "[Chip information]\n";
    if (data.chipInformation.empty())
        out << "Not read\n";
    for (const auto &entry : data.chipInformation)
        out << Trim(entry.first) << " " << entry.second << "\n";
    out << "\n";

    out << "[Services]\n"
        << "Server: " << data.server << "\n"
        << "Proxy: " << (data.proxySet ? "set, host " + data.proxyHost : std::string("none"))
        << "\n\n";

    out << "[Log, last " << kSupportLogLines << " lines]\n";
    for (const std::string &line : data.logLines)
        out << MaskLogLine(line, data.privateTexts) << "\n";
    return out.str();
}
