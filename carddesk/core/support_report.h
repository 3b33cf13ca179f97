// The support report: a UTF-8 text on the program, the computer, its card
// readers, the PKCS#11 module, the card's tokens, the chip information, the
// services settings and the end of the log, for the user to send to the
// support. It carries nothing that names the card holder: token labels lose
// their holder part, the serial number keeps its last four characters, and
// the log's lines are cleaned (MaskLogLine).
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
    bool moduleLoaded = false;
    unsigned int cryptokiMajor = 0, cryptokiMinor = 0;
    std::string moduleManufacturer;
    std::string moduleDescription;
    unsigned int libraryMajor = 0, libraryMinor = 0;
    unsigned long moduleFlags = 0;
    std::vector<SupportTokenEntry> tokens;

    // The Parameters page: each label with the value it shows.
    std::vector<std::pair<std::string, std::string>> chipInformation;

    std::string server;
    bool proxySet = false;
    std::string proxyHost;

    // The log's last lines, oldest first.
    std::vector<std::string> logLines;

    // Texts that identify the holder or the user (names, personal number,
    // the card's serial number, the login name, the home directory): hidden
    // wherever they show up.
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

// A log line without what could identify the holder: the private texts,
// the label of a "Token Label = " record, quoted paths, long runs of hex
// bytes (their middle) and long Base64 or hexadecimal data.
std::string MaskLogLine(const std::string &line, const std::vector<std::string> &privateTexts);
