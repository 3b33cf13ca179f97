// The support report's text, from what the window gathered.

#include "support_report.h"

#include "openssl_ptr.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stands in for each hidden piece of the report and the log, so the reader sees where something
// was left out.
const char kHidden[] = "[hidden]";
// A run of more hex bytes than this is command or answer data: only its
// first five bytes (a command's header) and last two (a status word) stay.
constexpr std::size_t kLongestHexRun = 8;
// Base64 or hexadecimal data from this length on is hidden.
constexpr std::size_t kLongestDataRun = 40;

// Shown when the caller gives no introduction of its own.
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

bool IsHexDigit(char c)
{
    // The cast to unsigned char keeps bytes above 127 from reaching isxdigit as negative values,
    // for which it is undefined. The same holds for each <cctype> call here.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool IsDataCharacter(char c)
{
    // Letters, digits and the Base64 signs '+', '/' and '='. Hexadecimal data is a subset of
    // these.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '=';
}

std::string Trim(const std::string &text)
{
    // Only blanks and tabs are trimmed. A text of nothing else becomes empty.
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A UTF-8 text as characters: each one case-folded, whether it belongs to a
// word (a letter, a digit or a combining mark), and where its bytes begin.
// A byte that starts no valid character stands for itself and is no letter.
struct Characters {
    // Case-folded code points, one per character, so that two texts compare equal whatever their
    // case.
    std::vector<gunichar> folded;
    std::vector<bool> word;
    std::vector<std::size_t> offset; // one more than the characters: the end

    explicit Characters(const std::string &text)
    {
        std::size_t i = 0;
        while (i < text.size()) {
            const gchar *at = text.data() + i;
            gunichar c = g_utf8_get_char_validated(at, static_cast<gssize>(text.size() - i));
            std::size_t length = 1;
            // An invalid or cut-short sequence, and a NUL byte, become U+FFFD one byte long. The
            // walk thus always moves forward, and each byte belongs to exactly one character.
            if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || c == 0)
                c = 0xFFFD;
            else
                length = static_cast<std::size_t>(g_utf8_next_char(at) - at);
            // Simple case folding from GLib's own Unicode tables: the locale
            // plays no part.
            folded.push_back(g_unichar_tolower(g_unichar_toupper(c)));
            // U+FFFD never counts as a word character, so a stray byte separates words as a blank
            // does.
            word.push_back(c != 0xFFFD && (g_unichar_isalnum(c) || g_unichar_ismark(c)));
            offset.push_back(i);
            i += length;
        }
        // The extra offset lets offset[i + n] give the end of a match that reaches the last
        // character.
        offset.push_back(text.size());
    }

    std::size_t size() const { return folded.size(); }
};

// Replaces every whole-word occurrence of `text` in `line`.
void HideWord(std::string &line, const std::string &text)
{
    // Both texts are compared as folded characters, not raw bytes, so "ABC" in the line matches
    // the private text "abc".
    const Characters wanted(text);
    if (wanted.size() == 0)
        return;
    const Characters seen(line);
    const std::size_t n = wanted.size();
    std::string result;
    std::size_t copied = 0; // bytes of `line` dealt with
    std::size_t i = 0;
    while (i + n <= seen.size()) {
        // A word boundary is needed only at an end of the wanted text that is itself a word
        // character. Hiding "card" leaves "cards" alone, while a text ending in ')' may be
        // followed by anything.
        const bool starts = !wanted.word.front() || i == 0 || !seen.word[i - 1];
        const bool ends = !wanted.word.back() || i + n == seen.size() || !seen.word[i + n];
        if (starts && ends
            && std::equal(wanted.folded.begin(), wanted.folded.end(), seen.folded.begin() + i)) {
            result.append(line, copied, seen.offset[i] - copied).append(kHidden);
            copied = seen.offset[i + n];
            // Skipping the whole match keeps a hidden stretch from being matched again.
            i += n;
        } else {
            ++i;
        }
    }
    // copied is still 0 only when nothing matched, since every match ends at least one byte in.
    // The line is then left as it was.
    if (copied == 0)
        return;
    result.append(line, copied, std::string::npos);
    line = result;
}

bool IsWordOfDigits(const std::string &group)
{
    // A single word holding at least one digit. "12345" and "A1B2" qualify; "USB" does not, nor
    // anything with a blank.
    return !group.empty() && group.find_first_of(" \t") == std::string::npos
           && std::any_of(group.begin(), group.end(),
                          [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// Whether a reader's numbers (" 00 00") or the end of the text begin at `at`.
bool ReaderNumbersAt(const std::string &text, std::size_t at)
{
    // The numbers are two blank-led pairs of hex digits, as in "Reader (123456) 00 00", and must
    // not run on into a longer word.
    if (at >= text.size() || text[at] == '"')
        return true;
    if (text.size() < at + 6 || text[at] != ' ' || text[at + 3] != ' ')
        return false;
    for (std::size_t k : {at + 1, at + 2, at + 4, at + 5})
        if (!std::isxdigit(static_cast<unsigned char>(text[k])))
            return false;
    return at + 6 == text.size() || !std::isalnum(static_cast<unsigned char>(text[at + 6]));
}

// Whether what follows a group at `at` ends a reader name: the reader's
// numbers or the end, maybe after further groups.
bool ReaderNameEndsAfter(const std::string &text, std::size_t at)
{
    while (at + 1 < text.size() && text[at] == ' '
           && (text[at + 1] == '(' || text[at + 1] == '[')) {
        // Each further group is skipped to its closing bracket, for example " [Vendor Interface]"
        // between the serial and the numbers.
        const std::size_t close = text.find(text[at + 1] == '(' ? ')' : ']', at + 2);
        if (close == std::string::npos)
            return true; // a group cut short at the end
        at = close + 1;
    }
    return ReaderNumbersAt(text, at);
}

// The first line of a record without its time stamp ("dd-mm-yyyy hh:mm:ss: ");
// npos when the line has none.
std::size_t MessageStart(const std::string &line)
{
    // 'd' stands for any digit, and every other character must match exactly. The message then
    // starts 21 bytes in.
    static const char kPattern[] = "dd-dd-dddd dd:dd:dd: ";
    const std::size_t length = sizeof kPattern - 1;
    if (line.size() < length)
        return std::string::npos;
    for (std::size_t i = 0; i < length; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (kPattern[i] == 'd' ? !digit : line[i] != kPattern[i])
            return std::string::npos;
    }
    return length;
}

// A record's text that the services server sent: where it starts in the
// message, and the end of the message that is ours again.
struct ServerText {
    const char *before;
    const char *after; // "" when the server's text runs to the end
};

// The after text marks where the server's part ends, so only that part is replaced. An empty after
// text hides everything past the before text.
const ServerText kServerTexts[] = {
    // A service's name.
    {"Action ", " finished!"},
    {"Action ", " finished and custom message displayed!"},
    // The status line of an HTTP answer.
    {"HTTP 429 received from server: ", ""},
    {"HTTP 429 received from server while retrieving services list: ", ""},
};

// Hides a server's text in a record's message; `open` tells whether the
// text may go on in the record's further lines. False when the message holds
// no text of the server.
bool HideServerText(std::string &message, bool &open)
{
    // An ERROR_MESSAGE's text.
    static const char kErrorFrom[] = " received from server :\"";
    const std::size_t from = message.find(kErrorFrom);
    // Only "Error ", then a code of digits and '-', then the marker make an error record. `Error
    // -3 received from server :"Card unknown"` becomes `Error -3 received from server
    // :"[hidden]"`.
    if (message.rfind("Error ", 0) == 0 && from != std::string::npos
        && std::all_of(
            message.begin() + 6, message.begin() + static_cast<std::ptrdiff_t>(from),
            [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '-'; })) {
        message = message.substr(0, from + sizeof kErrorFrom - 1) + kHidden + "\"";
        // The quoted text may hold line breaks, so the further lines of the record stay hidden.
        open = true;
        return true;
    }
    for (const ServerText &text : kServerTexts) {
        if (message.rfind(text.before, 0) != 0)
            continue;
        const std::size_t before = std::strlen(text.before), after = std::strlen(text.after);
        if (after == 0) {
            message = text.before + std::string(kHidden);
            open = true;
            return true;
        }
        // A name whose end marker is on this line is complete, so open is false and further lines
        // may show.
        if (message.size() >= before + after
            && message.compare(message.size() - after, after, text.after) == 0) {
            message = text.before + std::string(kHidden) + text.after;
            open = false;
            return true;
        }
    }
    // A service's name with a line break: its end is on a further line.
    if (message.rfind("Action ", 0) == 0) {
        message = "Action " + std::string(kHidden);
        open = true;
        return true;
    }
    return false;
}

// Double-quoted texts that hold a '/' are paths: the file's name may say
// whose it is.
std::string HideQuotedPaths(const std::string &line)
{
    // Quotes pair up in order, first with second and third with fourth. A last unpaired quote and
    // all after it are copied unchanged. "/var/log/x.log" becomes "[hidden]", while "reader 1"
    // stays.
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
        // A part is either a run of blanks or a run of other bytes, so joining the parts gives
        // back the line.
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
            // Only a single blank continues a run. Two blanks, or any other word between hex
            // bytes, start a new run.
            if (q + 2 < parts.size() && parts[q + 1].first == " " && parts[q + 2].second)
                q += 2;
            else
                break;
        }
        // Example: the 10 bytes "00 A4 04 00 0A 11 22 33 44 55" become "00 A4 04 00 0A [3 bytes
        // hidden] 44 55". run.size() - 7 is the number of bytes left out.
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
        // A short run is copied one part at a time. Each later start inside it sees a shorter run,
        // so none of it is cut.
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
        // A run of exactly 40 data characters, such as a SHA-1 fingerprint in hex, is hidden,
        // while 39 stay. Brackets and blanks end a run, so the markers left by ShortenHexRuns are
        // kept.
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
        // "%.2X " gives two upper-case digits and a blank, four bytes with the NUL. The last blank
        // is dropped below, so {0x3B, 0x8F} gives "3B 8F".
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
    // Eight hex digits: 1037 gives "0x0000040D".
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
    // Names come in table order, joined by ", ", and bits not in the table get no name. 0x40D
    // gives "CKF_RNG, CKF_LOGIN_REQUIRED, CKF_USER_PIN_INITIALIZED, CKF_TOKEN_INITIALIZED".
    for (const auto &name : kNames)
        if (flags & name.first)
            names += std::string(names.empty() ? "" : ", ") + name.second;
    return names;
}

std::string Tries(int tries)
{
    if (tries == 0)
        return "0 (blocked)";
    // Counts from 3 up are not told apart. A negative count is printed as it is.
    return tries >= 3 ? "3 or more" : std::to_string(tries);
}

} // namespace

std::vector<std::string> LastLines(const std::string &text, std::size_t count)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        // Lines end at '\n', and a '\r' before it is dropped. A text ending in '\n' gives no empty
        // last line, while an empty line between two others stays.
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        from = end + 1;
    }
    // Only the last count lines are kept; a count of 0 keeps none.
    if (lines.size() > count)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

std::string MaskTokenLabel(const std::string &label)
{
    const std::string trimmed = Trim(label);
    if (trimmed.empty())
        return trimmed;
    // The last bracketed part stays when the label ends with it and something comes before it.
    // "NAME (Signature)" becomes "[hidden] (Signature)", while "(Signature)" alone, or a label
    // without brackets, becomes "[hidden]".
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
    // Keeps the last four bytes after "...": "0123456789" gives "...6789", and a two-byte serial
    // "12" gives "...12".
    return "..." + trimmed.substr(trimmed.size() > 4 ? trimmed.size() - 4 : 0);
}

SupportFileDescription DescribeFile(const std::string &path)
{
    SupportFileDescription file;
    struct stat status;
    // When stat fails, only error is set and the report shows the file as not found.
    if (stat(path.c_str(), &status) != 0) {
        file.error = std::strerror(errno);
        return file;
    }
    file.size = static_cast<unsigned long long>(status.st_size);
    struct tm utc;
    char modified[64] = {};
    // The time is in UTC, so it does not depend on the machine's time zone. If the conversion
    // fails, modified stays empty.
    if (gmtime_r(&status.st_mtime, &utc) != nullptr)
        std::strftime(modified, sizeof modified, "%Y-%m-%d %H:%M:%S UTC", &utc);
    file.modified = modified;

    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Size and time are already known here. A file that exists but cannot be opened gets readError
    // instead of a digest.
    if (fd < 0) {
        file.readError = std::strerror(errno);
        return file;
    }
    eidkd::EvpMdCtxPtr digest(EVP_MD_CTX_new());
    bool ok = digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1;
    unsigned char buffer[65536];
    // Reads in 64 KiB chunks until the end of the file, retrying a read cut short by a signal. Any
    // failure of read or of the digest stops the loop with ok false.
    for (ssize_t got = 0; ok;) {
        got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            file.readError = std::strerror(errno);
            ok = false;
        } else if (got == 0) {
            break;
        } else {
            ok = EVP_DigestUpdate(digest.get(), buffer, static_cast<std::size_t>(got)) == 1;
        }
    }
    close(fd);
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (ok && EVP_DigestFinal_ex(digest.get(), value, &length) == 1) {
        char hex[3];
        for (unsigned int i = 0; i < length; ++i) {
            // Lower-case hex, two digits per byte: 64 digits for SHA-256.
            std::snprintf(hex, sizeof hex, "%.2x", value[i]);
            file.sha256 += hex;
        }
    } else if (file.readError.empty()) {
        // The SHA-256 line thus always gets either the digest or a reason.
        file.readError = "the digest could not be made";
    }
    return file;
}

std::string HidePrivateTexts(const std::string &text, const std::vector<std::string> &privateTexts)
{
    // The longest first, so that a name is hidden whole before its parts.
    std::vector<std::string> texts;
    // Trimmed first, so blanks around a stored text do not stop a match. A blank entry becomes
    // empty and hides nothing.
    for (const std::string &privateText : privateTexts)
        texts.push_back(Trim(privateText));
    // Sorted by length in bytes. Texts of equal length may come in any order.
    std::sort(texts.begin(), texts.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    std::string masked = text;
    for (const std::string &privateText : texts)
        HideWord(masked, privateText);
    return masked;
}

std::string HideReaderSerials(const std::string &text)
{
    std::string result;
    std::size_t from = 0;
    for (std::size_t open = text.find_first_of("(["); open != std::string::npos;
         open = text.find_first_of("([", open + 1)) {
        // A bracket inside a group already hidden is skipped.
        if (open < from)
            continue;
        // A closed group counts only when what follows ends the reader name. "Reader (12345) 00
        // 00" becomes "Reader [hidden] 00 00", but "Reader (2019) firmware" stays.
        const std::size_t close = text.find(text[open] == '(' ? ')' : ']', open + 1);
        std::size_t end = close; // the group's last byte
        if (close == std::string::npos) {
            // Cut short: it runs to a double quote or the end.
            const std::size_t quote = text.find('"', open + 1);
            // Example: `"Reader (12345"` becomes `"Reader [hidden]"`, keeping the closing quote.
            end = (quote == std::string::npos ? text.size() : quote) - 1;
        } else if (!ReaderNameEndsAfter(text, close + 1)) {
            continue;
        }
        const std::size_t inside = open + 1;
        const std::size_t insideEnd = close == std::string::npos ? end + 1 : close;
        if (!IsWordOfDigits(text.substr(inside, insideEnd - inside)))
            continue;
        // The brackets are hidden together with their content.
        result.append(text, from, open - from).append(kHidden);
        from = end + 1;
    }
    return result.append(text, std::min(from, text.size()), std::string::npos);
}

std::string MaskLogLine(const std::string &line, const std::vector<std::string> &privateTexts)
{
    std::string masked = line;
    // A line without a time stamp is checked whole, so a continuation line that itself starts with
    // a server's text is caught too.
    const std::size_t start = MessageStart(masked);
    std::string message = masked.substr(start == std::string::npos ? 0 : start);
    bool open = false;
    if (HideServerText(message, open))
        masked = masked.substr(0, start == std::string::npos ? 0 : start) + message;
    static const char kLabelRecord[] = "Token Label = ";
    const std::size_t label = masked.find(kLabelRecord);
    if (label != std::string::npos) {
        const std::size_t value = label + sizeof kLabelRecord - 1;
        // Everything after "Token Label = " is masked as a token label, keeping only a trailing
        // bracketed part.
        masked = masked.substr(0, value) + MaskTokenLabel(masked.substr(value));
    }
    masked = HidePrivateTexts(masked, privateTexts);
    masked = HideReaderSerials(masked);
    masked = HideQuotedPaths(masked);
    masked = ShortenHexRuns(masked);
    // Data runs are looked for last, after hex runs were cut down. Blank-separated hex bytes never
    // form one data run, since blanks end it.
    return HideDataRuns(masked);
}

std::vector<std::string> MaskLogLines(const std::vector<std::string> &lines,
                                      const std::vector<std::string> &privateTexts)
{
    std::vector<std::string> masked;
    // Whether the further lines of the current record are shown: not before
    // the first record, nor after a server's text that may go on.
    bool furtherLinesShown = false;
    for (const std::string &line : lines) {
        const std::size_t start = MessageStart(line);
        // A line of nothing but '*' shows the lines after it, as a record without server text
        // does.
        const bool banner = !line.empty() && line.find_first_not_of('*') == std::string::npos;
        if (start != std::string::npos) {
            std::string message = line.substr(start);
            bool open = false;
            // A record's further lines show unless its message holds a server's text that may go
            // on. After `Error 3 received from server :"first`, the next line `second"` becomes
            // "[hidden]".
            furtherLinesShown = !(HideServerText(message, open) && open);
        } else if (banner) {
            furtherLinesShown = true;
        } else if (!furtherLinesShown && !line.empty()) {
            // The line is replaced, not removed, so the log keeps its number of lines. Empty lines
            // pass through as they are.
            masked.push_back(kHidden);
            continue;
        }
        masked.push_back(MaskLogLine(line, privateTexts));
    }
    return masked;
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
    // A listing error and the readers found are both shown when both are set. "None" appears only
    // when there is neither.
    if (!data.readersError.empty())
        out << "Not listed: " << data.readersError << "\n";
    else if (data.readers.empty())
        out << "None\n";
    for (const SupportReaderEntry &reader : data.readers) {
        // Reader names lose their serial groups before private texts are hidden.
        out << "Reader: " << HidePrivateTexts(HideReaderSerials(reader.name), data.privateTexts)
            << "\n"
            << "  Card: " << (reader.cardPresent ? "present" : "absent") << "\n";
        if (reader.cardPresent)
            out << "  ATR: " << Hex(reader.atr) << "\n";
    }
    out << "\n";

    const SupportFileDescription &file = data.moduleFile;
    out << "[PKCS#11 module]\n"
        << "Path: " << data.modulePath << "\n";
    // A missing file shows only its error. Size, time and digest appear only when stat worked.
    if (!file.error.empty()) {
        out << "File: not found (" << file.error << ")\n";
    } else {
        out << "Size: " << file.size << " bytes\n"
            << "Modified: " << file.modified << "\n"
            << "SHA-256: "
            << (file.readError.empty() ? file.sha256 : "not read (" + file.readError + ")") << "\n";
    }
    out << "Loaded: " << YesNo(data.moduleLoaded) << "\n\n";

    out << "[Tokens]\n";
    if (data.tokens.empty())
        out << "None\n";
    for (const SupportTokenEntry &token : data.tokens) {
        // The label is masked before private texts are hidden, so the kept bracketed part is also
        // checked for them.
        const std::string label = HidePrivateTexts(MaskTokenLabel(token.label), data.privateTexts);
        const std::string description =
            HidePrivateTexts(HideReaderSerials(token.slotDescription), data.privateTexts);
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

    // Only the proxy's host is written, not its port.
    out << "[Services]\n"
        << "Server: " << data.server << "\n"
        << "Proxy: " << (data.proxySet ? "set, host " + data.proxyHost : std::string("none"))
        << "\n\n";

    out << "[Certificate status]\n"
        << "Checked in this session: ";
    // statusOutcome is shown as given, followed by the status service's host when one is known.
    if (!data.statusChecked)
        out << "no";
    else
        out << data.statusOutcome
            << (data.statusHost.empty() ? std::string() : ", status service " + data.statusHost);
    out << "\n\n";

    out << "[Log, last " << kSupportLogLines << " lines]\n";
    // The heading names kSupportLogLines, while the lines shown are logLines as given, each masked
    // with the same private texts.
    for (const std::string &line : MaskLogLines(data.logLines, data.privateTexts))
        out << line << "\n";
    return out.str();
}
