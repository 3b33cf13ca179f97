/*
 * Tests the helpers that build a support report. Token labels, serial numbers and log lines are
 * masked so that holder names, personal numbers, reader serials, paths, command data and server
 * texts are hidden. Other tests cover taking the last log lines, describing a file by its size,
 * modification time and SHA-256, and assembling the whole report from a SupportReportData.
 * MaskLogLine hides the given private texts as whole words. MaskLogLines also follows records that
 * span several lines.
 */
#include "support_report.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

// Trailing blanks are trimmed first. A parenthesized suffix at the very end is kept only when text
// comes before it, and everything else becomes "[hidden]". A label of blanks only is shown empty.
TEST(SupportReport, TokenLabelsLoseTheirHolder)
{
    struct Case {
        const char *label;
        const char *shown;
    } cases[] = {
        {"Ilsa Dravek (Authentication)   ", "[hidden] (Authentication)"},
        {"Ilsa Dravek (Signature)", "[hidden] (Signature)"},
        {"Ilsa (Dravek) Signature", "[hidden]"},
        {"Ilsa Dravek", "[hidden]"},
        {"(Authentication)", "[hidden]"},
        {"    ", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MaskTokenLabel(c.label), c.shown) << c.label;
}

// Trailing blanks are trimmed before the last four characters are taken. A shorter serial is shown
// whole after "...", and an all-blank serial becomes empty.
TEST(SupportReport, SerialNumbersKeepTheirLastFourCharacters)
{
    struct Case {
        const char *serial;
        const char *shown;
    } cases[] = {
        {"0123456789ABCDEF", "...CDEF"},
        {"KD00042   ", "...0042"},
        {"1234", "...1234"},
        {"12", "...12"},
        {"  ", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ShortenSerial(c.serial), c.shown) << c.serial;
}

TEST(SupportReport, LastLinesOfTheLog)
{
    // Lines split at '\n', and a '\r' before it is dropped. A last line without '\n' still counts,
    // and an empty line inside the text is kept.
    EXPECT_EQ(LastLines("a\nb\r\nc\n", 2), (std::vector<std::string> {"b", "c"}));
    EXPECT_EQ(LastLines("a\nb", 5), (std::vector<std::string> {"a", "b"}));
    EXPECT_EQ(LastLines("a\n\nb\n", 3), (std::vector<std::string> {"a", "", "b"}));
    EXPECT_TRUE(LastLines("", 3).empty());
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += std::to_string(i) + "\n";
    // From 1000 numbered lines the last kSupportLogLines are kept; a first kept line of "700"
    // means that constant is 300.
    const std::vector<std::string> last = LastLines(many, kSupportLogLines);
    ASSERT_EQ(last.size(), kSupportLogLines);
    EXPECT_EQ(last.front(), "700");
    EXPECT_EQ(last.back(), "999");
}

TEST(SupportReport, LogLinesAreCleaned)
{
    // The list holds an empty text, two-letter texts and non-ASCII names; the cases show that none
    // of them hides part of a longer word.
    const std::vector<std::string> privateTexts = {
        "Ilsa", "Dravek", "Ilsa Dravek", "19850412-4471", "0123456789ABCDEF",
        "ab",   "",       "Jo",          "Šárka",         "Čapek"};
    struct Case {
        const char *line;
        const char *cleaned;
    } cases[] = {
        // Records without anything private stay as they were.
        {"17-12-2026 10:00:00: Change of PIN1 requested",
         "17-12-2026 10:00:00: Change of PIN1 requested"},
        {"Get AIA version response : 01 02 90 00 ", "Get AIA version response : 01 02 90 00 "},
        // The holder's names, in any case, and the personal number, each as
        // a whole word only ("ab" leaves "about" alone).
        {"Token Label = Ilsa Dravek (Authentication)", "Token Label = [hidden] (Authentication)"},
        {"Renewal finished for ILSA DRAVEK, 19850412-4471 (about)",
         "Renewal finished for [hidden], [hidden] (about)"},
        // A name of two letters, as a word and not within others.
        {"Hello JO, joined by Jo-Ann", "Hello [hidden], joined by [hidden]-Ann"},
        // Non-ASCII names in another case, whatever the locale.
        {"Holder ŠÁRKA čapek", "Holder [hidden] [hidden]"},
        {"Holder Šárkaová", "Holder Šárkaová"},
        // A reader's device serial, in parentheses or brackets, also in a
        // slot description that cuts it short; an interface name stays.
        {"AIA not found on reader \"Gemalto PC Twin Reader (A1B2C3D4) 00 00\"",
         "AIA not found on reader \"Gemalto PC Twin Reader [hidden] 00 00\""},
        {"Reading content of the card on reader \"Identiv uTrust 3700 F [CCID Interface] "
         "[55041735204011] 01 00\"",
         "Reading content of the card on reader \"Identiv uTrust 3700 F [CCID Interface] [hidden] "
         "01 00\""},
        {"Reading content of the card on reader \"A Long Reader Name (5504173520",
         "Reading content of the card on reader \"A Long Reader Name [hidden]"},
        {"Socket Error 0x00000068 (Connection reset by peer)",
         "Socket Error 0x00000068 (Connection reset by peer)"},
        // Texts that the services server sent: the holder is named in them
        // without the report knowing the name.
        {"17-12-2026 10:00:00: Error 17 received from server :\"Card of Orvan Telk is blocked\"",
         "17-12-2026 10:00:00: Error 17 received from server :\"[hidden]\""},
        {"17-12-2026 10:00:00: Action Renewal for Orvan Telk finished!",
         "17-12-2026 10:00:00: Action [hidden] finished!"},
        {"Action Orvan Telk finished and custom message displayed!",
         "Action [hidden] finished and custom message displayed!"},
        {"HTTP 429 received from server: HTTP/1.1 429 Orvan Telk",
         "HTTP 429 received from server: [hidden]"},
        {"HTTP 429 received from server while retrieving services list: HTTP/1.1 429 Busy",
         "HTTP 429 received from server while retrieving services list: [hidden]"},
        {"serial 0123456789ABCDEF", "serial [hidden]"},
        // A file's path.
        {"Exporting authentication certificate in DER binary encoding to file "
         "\"/home/someone/Ilsa.cer\"",
         "Exporting authentication certificate in DER binary encoding to file \"[hidden]\""},
        {"Error \"CKR_PIN_INCORRECT\" while authenticating", "Error \"CKR_PIN_INCORRECT\" while "
                                                             "authenticating"},
        // Command or answer data: header and status word stay.
        {"Sending APDU 00 D6 00 00 0A 49 6C 73 61 20 44 72 61 90 00 done",
         "Sending APDU 00 D6 00 00 0A [8 bytes hidden] 90 00 done"},
        {"8 bytes 01 02 03 04 05 06 07 08", "8 bytes 01 02 03 04 05 06 07 08"},
        // Certificates and other long data.
        {"cert MIIDdzCCAl+gAwIBAgIUQk9sZXRlc3RjZXJ0aWZpY2F0ZTAN end", "cert [data hidden] end"},
    };
    // A command keeps its five header bytes and its last two bytes, and shows how many bytes lie
    // between them (8 here). A plain run of eight bytes is left as it is.
    for (const Case &c : cases)
        EXPECT_EQ(MaskLogLine(c.line, privateTexts), c.cleaned) << c.line;
}

// A record's further lines: hidden when they go on with a server's text
// (or belong to a record before the lines taken), shown otherwise.
TEST(SupportReport, FurtherLinesOfServerTextsAreHidden)
{
    // A line without a timestamp continues the record above it. The first line belongs to a record
    // before the lines taken, so it is hidden. Continuations are hidden while a server text is
    // still open: an error text until its closing quote, an action until "finished!". The line
    // after a finished action is shown, and so are the banner and what follows it. No private
    // texts are passed, so all hiding here comes from record structure.
    const std::vector<std::string> lines = {
        "of a record before these lines: Orvan Telk",
        "17-12-2026 10:00:00: Writing SSL socket with 8 bytes.",
        "",
        "17-12-2026 10:00:01: Error 3 received from server :\"Dear Orvan Telk,",
        "your card is blocked.\"",
        "17-12-2026 10:00:02: Action Renewal of",
        "Orvan Telk finished!",
        "17-12-2026 10:00:03: Action Update finished!",
        "not a server's text",
        "********",
        "after the banner",
    };
    const std::vector<std::string> expected = {
        "[hidden]",
        "17-12-2026 10:00:00: Writing SSL socket with 8 bytes.",
        "",
        "17-12-2026 10:00:01: Error 3 received from server :\"[hidden]\"",
        "[hidden]",
        "17-12-2026 10:00:02: Action [hidden]",
        "[hidden]",
        "17-12-2026 10:00:03: Action [hidden] finished!",
        "not a server's text",
        "********",
        "after the banner",
    };
    EXPECT_EQ(MaskLogLines(lines, {}), expected);
}

TEST(SupportReport, FilesAreDescribedByWhatTheyAre)
{
    // mkdtemp replaces the X characters in place, so directory then holds the created path.
    char directory[] = "/tmp/support-report-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/module.so";
    const std::string contents(100000, 'k');
    std::ofstream(path, std::ios::binary) << contents;
    // 2026-12-17 10:11:12 UTC
    const struct utimbuf times = {1797502272, 1797502272};
    // Setting both times to a fixed value gives DescribeFile a known modification time to print in
    // UTC.
    ASSERT_EQ(utime(path.c_str(), &times), 0);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The expected digest is computed here with EVP and written as lowercase hex, two digits per
    // byte, the form DescribeFile must give.
    ASSERT_EQ(EVP_Digest(contents.data(), contents.size(), digest, &length, EVP_sha256(), nullptr),
              1);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%.2x", digest[i]);
        hex += byte;
    }

    const SupportFileDescription file = DescribeFile(path);
    EXPECT_EQ(file.error, "");
    EXPECT_EQ(file.size, contents.size());
    EXPECT_EQ(file.modified, "2026-12-17 10:11:12 UTC");
    EXPECT_EQ(file.sha256, hex);
    EXPECT_EQ(file.readError, "");

    // A file that cannot be read keeps its size and time.
    if (geteuid() != 0) {
        // Mode 0 denies reading to anyone but root, so the check is skipped for root. The file can
        // still be stat'ed, so its size is kept while the hash stays empty and readError gives the
        // reason.
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        const SupportFileDescription unreadable = DescribeFile(path);
        EXPECT_EQ(unreadable.size, contents.size());
        EXPECT_EQ(unreadable.sha256, "");
        EXPECT_EQ(unreadable.readError, "Permission denied");
    }
    // Once the file is removed, the stat fails and error carries the system's message.
    unlink(path.c_str());
    EXPECT_EQ(DescribeFile(path).error, "No such file or directory");
    rmdir(directory);
}

// Builds a full report input in which each private text occurs in a label, serial or log line, and
// one reader name carries a device serial, so the report test can check that all of them are
// hidden.
SupportReportData Sample()
{
    SupportReportData data;
    data.programVersion = "2.2.26";
    data.toolkitVersion = "wxWidgets 3.2.2";
    data.opensslVersion = "OpenSSL 3.0.15";
    data.pcscliteVersion = "1.9.9";
    data.operatingSystem = "Linux 6.1.0 x86_64, Debian GNU/Linux 12 (bookworm)";
    data.locale = "kd_KD.UTF-8";
    data.language = "Kaldoran";
    data.readers = {{"Gemalto PC Twin Reader (A1B2C3D4) 00 00", false, {}},
                    {"Kaldor Test Reader 00 00", true, {0x3B, 0x8F, 0x80}},
                    {"Kaldor Test Reader 00 01", false, {}}};
    data.modulePath = "/opt/kaldor-eid/lib/eidkd-pkcs11.so";
    data.moduleFile.size = 123456;
    data.moduleFile.modified = "2026-12-17 10:11:12 UTC";
    data.moduleFile.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    data.moduleLoaded = true;
    // Token fields in the order the report shows them: slot, slot description, label, serial
    // number, flags, PIN tries, PUK tries. Three PUK tries print as "3 or more".
    data.tokens = {{0, "Kaldor Test Reader 00 00", "Ilsa Dravek (Authentication)",
                    "0123456789ABCDEF", 0x0001040DUL, 2, 3},
                   {2, "Gemalto PC Twin Reader (A1B2C3D4", "Ilsa Dravek (Signature)",
                    "0123456789ABCDEF", 0x0001040DUL, 3, 3}};
    data.chipInformation = {{"AIA version:", "1.3"}, {"Chip/OS version:", "KDOS 4.2"}};
    data.server = "127.0.0.1:4433";
    data.proxySet = true;
    data.proxyHost = "proxy.example";
    data.logLines = {"17-12-2026 10:00:00: first",
                     "17-12-2026 10:00:01: Token Label = Ilsa Dravek (Signature)"};
    data.privateTexts = {"Ilsa", "Dravek", "0123456789ABCDEF"};
    return data;
}

TEST(SupportReport, HoldsWhatTheSupportNeeds)
{
    // Each piece must appear verbatim; the pieces spanning several lines also fix the order and
    // blank lines between fields.
    const std::string report = BuildSupportReport(Sample());
    for (const char *part : {
             "CardDesk support report\n",
             "It contains:",
             "CardDesk: 2.2.26\n",
             "wxWidgets: wxWidgets 3.2.2\n",
             "OpenSSL: OpenSSL 3.0.15\n",
             "pcsc-lite: 1.9.9\n",
             "Operating system: Linux 6.1.0 x86_64, Debian GNU/Linux 12 (bookworm)\n",
             "Locale: kd_KD.UTF-8\n",
             "Reader: Kaldor Test Reader 00 00\n  Card: present\n  ATR: 3B 8F 80\n",
             "Reader: Kaldor Test Reader 00 01\n  Card: absent\n\n[",
             "Reader: Gemalto PC Twin Reader [hidden] 00 00\n",
             "Path: /opt/kaldor-eid/lib/eidkd-pkcs11.so\nSize: 123456 bytes\n"
             "Modified: 2026-12-17 10:11:12 UTC\n"
             "SHA-256: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\n"
             "Loaded: yes\n",
             "Slot 0: Kaldor Test Reader 00 00\n  Label: [hidden] (Authentication)\n",
             "Slot 2: Gemalto PC Twin Reader [hidden]\n  Label: [hidden] (Signature)\n",
             "  Serial number: ...CDEF\n",
             "  Flags: 0x0001040D (CKF_RNG, CKF_LOGIN_REQUIRED, CKF_USER_PIN_INITIALIZED, "
             "CKF_TOKEN_INITIALIZED, CKF_USER_PIN_COUNT_LOW)\n",
             "  PIN tries left: 2\n  PUK tries left: 3 or more\n",
             "AIA version: 1.3\nChip/OS version: KDOS 4.2\n",
             "Server: 127.0.0.1:4433\nProxy: set, host proxy.example\n",
             "10:00:00: first\n17-12-2026 10:00:01: Token Label = [hidden] (Signature)\n",
         })
        EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    // None of the private texts or the raw reader serial may appear anywhere. "4433\nProxy: none"
    // must be absent because proxySet is true, so the proxy line has to report it.
    for (const char *secret :
         {"Ilsa", "Dravek", "0123456789ABCDEF", "A1B2C3D4", "4433\nProxy: none"})
        EXPECT_EQ(report.find(secret), std::string::npos) << secret << "\n" << report;
    // The description of the contents comes first.
    EXPECT_LT(report.find("It contains:"), report.find("[Program]"));
}

// A given introduction takes the place of the built-in description, so "It contains:" is absent. A
// module file that is missing prints its error, no SHA-256 line and "Loaded: no". Missing tokens,
// chip information and proxy each get a line that says so.
TEST(SupportReport, WhatIsMissingIsSaid)
{
    SupportReportData data;
    data.introduction = "Ce rapport contient...";
    data.readersError = "SCARD_E_NO_SERVICE";
    data.modulePath = "/opt/kaldor-eid/lib/eidkd-pkcs11.so";
    data.moduleFile.error = "No such file or directory";
    const std::string report = BuildSupportReport(data);
    for (const char *part :
         {"=======================\nCe rapport contient...\n",
          "[Card readers]\nNot listed: SCARD_E_NO_SERVICE\n",
          "Path: /opt/kaldor-eid/lib/eidkd-pkcs11.so\nFile: not found (No such file or "
          "directory)\nLoaded: no\n\n[Tokens]\nNone\n",
          "[Chip information]\nNot read\n", "Proxy: none\n"})
        EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    EXPECT_EQ(report.find("SHA-256"), std::string::npos);
    EXPECT_EQ(report.find("It contains:"), std::string::npos);
}

} // namespace
