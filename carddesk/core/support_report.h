// The support report: a UTF-8 text on the program, the computer, its card
// readers, the PKCS#11 module's file, the card's tokens, the chip
// information, the services settings and the end of the log, for the user to
// send to the support. It carries nothing that names the card holder: token
// labels lose their holder part, the serial number keeps its last four
// characters, the readers' device serials are hidden, and the log's lines
// are cleaned (MaskLogLines).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct SupportReaderEntry {
    std::string name; // the full PC/SC name
    bool cardPresent = false;
    std::vector<unsigned char> atr; // empty without a card
};

struct SupportTokenEntry {
    unsigned long slot = 0;
    std::string slotDescription; // trimmed
    std::string label;           // trimmed, as the token gives it
    std::string serialNumber;    // trimmed, as the token gives it
    unsigned long flags = 0;
    int userTries = 0; // 3 for three or more, 0 for blocked
    int soTries = 0;
};

// A file as the report describes it: what it is, not what it says of itself.
struct SupportFileDescription {
    std::string error; // why the file could not be examined; empty when it was
    unsigned long long size = 0;
    std::string modified;  // "YYYY-MM-DD hh:mm:ss UTC"
    std::string sha256;    // lower-case hexadecimal; empty when not read
    std::string readError; // why the contents could not be read for the digest
};

// The size, modification time and SHA-256 digest of a file.
SupportFileDescription DescribeFile(const std::string &path);

// What the window gathers for a report; every text UTF-8.
struct SupportReportData {
    // The first lines: what the report holds, in the user's language; an
    // English text when empty.
    std::string introduction;
    std::string created; // date and time

    std::string programVersion;
    std::string toolkitVersion;
    std::string opensslVersion;
    std::string pcscliteVersion;
    std::string operatingSystem;
    std::string locale;
    std::string language;

    std::vector<SupportReaderEntry> readers;
    std::string readersError; // why the readers could not be listed

    std::string modulePath;
    SupportFileDescription moduleFile;
    bool moduleLoaded = false;
    std::vector<SupportTokenEntry> tokens;

    // The Parameters page: each label with the value it shows.
    std::vector<std::pair<std::string, std::string>> chipInformation;

    std::string server;
    bool proxySet = false;
    std::string proxyHost;

    // The last certificate status check of this run: its outcome and the
    // status service's host (empty when it named none).
    bool statusChecked = false;
    std::string statusOutcome;
    std::string statusHost;

    // The log's last lines, oldest first.
    std::vector<std::string> logLines;

    // Texts that identify the holder or the user (names, personal number,
    // the card's serial number, the login name, the home directory): hidden
    // wherever they show up as whole words, in any case.
    std::vector<std::string> privateTexts;
};

// The number of log lines a report takes.
constexpr std::size_t kSupportLogLines = 300;

// The text of the report.
std::string BuildSupportReport(const SupportReportData &data);

// The last `count` lines of a text (without their line ends).
std::vector<std::string> LastLines(const std::string &text, std::size_t count);

// A token label without its holder: "Ilsa Dravek (Authentication)" gives
// "[hidden] (Authentication)"; a label without a part in brackets is hidden
// whole.
std::string MaskTokenLabel(const std::string &label);

// The last four characters of a serial number after "...".
std::string ShortenSerial(const std::string &serial);

// Hides each private text where it stands as a whole word (its first and
// last letters or digits not joined to others), in any case: letters are
// compared by their Unicode case folding, whatever the locale.
std::string HidePrivateTexts(const std::string &text, const std::vector<std::string> &privateTexts);

// A reader name without its device serial: PC/SC names a reader
// "Product [Interface] (Serial) 00 00", and a group in parentheses or
// brackets that is one word holding a digit is hidden when the reader's
// numbers, another group, a double quote or the end of the text follows it
// (a slot description may cut the group short).
std::string HideReaderSerials(const std::string &text);

// A log line without what could identify the holder: the private texts,
// texts that the services server sent (its error texts, the services'
// names, an HTTP status line), readers' device serials, the label of a
// "Token Label = " record, quoted paths, long runs of hex bytes (their
// middle) and long Base64 or hexadecimal data.
std::string MaskLogLine(const std::string &line, const std::vector<std::string> &privateTexts);

// The log's lines cleaned as MaskLogLine does. A record's further lines (a
// text with line breaks; they carry no time stamp) are hidden whole when the
// record holds a text of the server, and so are the lines before the first
// record, whose record is not known.
std::vector<std::string> MaskLogLines(const std::vector<std::string> &lines,
                                      const std::vector<std::string> &privateTexts);
