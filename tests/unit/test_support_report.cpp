#include "support_report.h"

#include <gtest/gtest.h>

namespace {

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
    EXPECT_EQ(LastLines("a\nb\r\nc\n", 2), (std::vector<std::string> {"b", "c"}));
    EXPECT_EQ(LastLines("a\nb", 5), (std::vector<std::string> {"a", "b"}));
    EXPECT_EQ(LastLines("a\n\nb\n", 3), (std::vector<std::string> {"a", "", "b"}));
    EXPECT_TRUE(LastLines("", 3).empty());
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += std::to_string(i) + "\n";
    const std::vector<std::string> last = LastLines(many, kSupportLogLines);
    ASSERT_EQ(last.size(), kSupportLogLines);
    EXPECT_EQ(last.front(), "700");
    EXPECT_EQ(last.back(), "999");
}

TEST(SupportReport, LogLinesAreCleaned)
{
    const std::vector<std::string> privateTexts = {
        "Ilsa", "Dravek", "Ilsa Dravek", "19850412-4471", "0123456789ABCDEF", "ab", ""};
    struct Case {
        const char *line;
        const char *cleaned;
    } cases[] = {
        // Records without anything private stay as they were.
        {"17-12-2026 10:00:00: Change of PIN1 requested",
         "17-12-2026 10:00:00: Change of PIN1 requested"},
        {"Get AIA version response : 01 02 90 00 ", "Get AIA version response : 01 02 90 00 "},
        // The holder's names, in any case, and the personal number; private
        // texts of fewer than three characters hide nothing.
        {"Token Label = Ilsa Dravek (Authentication)", "Token Label = [hidden] (Authentication)"},
        {"Action renewal finished for ILSA DRAVEK, 19850412-4471 (about)",
         "Action renewal finished for [hidden], [hidden] (about)"},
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
    for (const Case &c : cases)
        EXPECT_EQ(MaskLogLine(c.line, privateTexts), c.cleaned) << c.line;
}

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
    data.readers = {{"Kaldor Test Reader 00 00", true, {0x3B, 0x8F, 0x80}},
                    {"Kaldor Test Reader 00 01", false, {}}};
    data.modulePath = "/opt/kaldor-eid/lib/eidkd-pkcs11.so";
    data.moduleLoaded = true;
    data.cryptokiMajor = 2;
    data.cryptokiMinor = 20;
    data.moduleManufacturer = "Kaldor eID                      ";
    data.moduleDescription = "eID-KD PKCS#11 module           ";
    data.libraryMajor = 1;
    data.libraryMinor = 4;
    data.tokens = {{0, "Kaldor Test Reader 00 00", "Ilsa Dravek (Authentication)",
                    "0123456789ABCDEF", 0x0001040DUL, 2, 3}};
    data.chipInformation = {{"AIA version:", "1.3"}, {"Chip/OS version:", "KDOS 4.2"}};
    data.server = "127.0.0.1:4433";
    data.proxySet = true;
    data.proxyHost = "proxy.example";
    data.logLines = {"first", "Token Label = Ilsa Dravek (Signature)"};
    data.privateTexts = {"Ilsa", "Dravek", "0123456789ABCDEF"};
    return data;
}

TEST(SupportReport, HoldsWhatTheSupportNeeds)
{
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
             "Path: /opt/kaldor-eid/lib/eidkd-pkcs11.so\nLoaded: yes\nCryptoki version: 2.20\n",
             "Manufacturer: Kaldor eID\n",
             "Library: eID-KD PKCS#11 module, version 1.4\n",
             "Slot 0: Kaldor Test Reader 00 00\n  Label: [hidden] (Authentication)\n",
             "  Serial number: ...CDEF\n",
             "  Flags: 0x0001040D (CKF_RNG, CKF_LOGIN_REQUIRED, CKF_USER_PIN_INITIALIZED, "
             "CKF_TOKEN_INITIALIZED, CKF_USER_PIN_COUNT_LOW)\n",
             "  PIN tries left: 2\n  PUK tries left: 3 or more\n",
             "AIA version: 1.3\nChip/OS version: KDOS 4.2\n",
             "Server: 127.0.0.1:4433\nProxy: set, host proxy.example\n",
             "first\nToken Label = [hidden] (Signature)\n",
         })
        EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    for (const char *secret : {"Ilsa", "Dravek", "0123456789ABCDEF", "4433\nProxy: none"})
        EXPECT_EQ(report.find(secret), std::string::npos) << secret << "\n" << report;
    // The description of the contents comes first.
    EXPECT_LT(report.find("It contains:"), report.find("[Program]"));
}

TEST(SupportReport, WhatIsMissingIsSaid)
{
    SupportReportData data;
    data.introduction = "Ce rapport contient...";
    data.readersError = "SCARD_E_NO_SERVICE";
    data.modulePath = "/opt/kaldor-eid/lib/eidkd-pkcs11.so";
    const std::string report = BuildSupportReport(data);
    for (const char *part :
         {"=======================\nCe rapport contient...\n",
          "[Card readers]\nNot listed: SCARD_E_NO_SERVICE\n", "Loaded: no\n\n[Tokens]\nNone\n",
          "[Chip information]\nNot read\n", "Proxy: none\n"})
        EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    EXPECT_EQ(report.find("Cryptoki version"), std::string::npos);
    EXPECT_EQ(report.find("It contains:"), std::string::npos);
}

} // namespace
