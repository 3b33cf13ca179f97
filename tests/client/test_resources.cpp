// The installed Kaldoran catalogues and the embedded logo.

#include "eidkd_lang.h"

#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/mstream.h>
#include <wx/stockitem.h>

#include <cstdlib>

#include "logo_ico.h"

namespace {

wxString Utf8(const char *text)
{
    return wxString::FromUTF8(text);
}

// Catalogues as eidKdUIClient sets them up: the installed
// <prefix>/bin/Languages, the locale of the registered Kaldoran.
class Catalogue : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char *prefix = std::getenv("EIDKD_PREFIX");
        ASSERT_NE(prefix, nullptr) << "EIDKD_PREFIX names the staged installation";
        m_languages = wxString(prefix) + "/bin/Languages";
    }

    wxString m_languages;
};

TEST_F(Catalogue, KaldoranLoadsFromTheLanguagesDirectory)
{
    wxLocale locale;
    ASSERT_TRUE(locale.Init(eidkd::RegisterKaldoran(), 0))
        << "the system needs the kd_KD.UTF-8 locale";
    wxLocale::AddCatalogLookupPathPrefix(m_languages);
    ASSERT_TRUE(locale.AddCatalog("wx"));
    ASSERT_TRUE(locale.AddCatalog("uiclient"));
    EXPECT_TRUE(locale.IsLoaded("uiclient"));

    EXPECT_EQ(wxGetTranslation("eID-KD Middleware", "uiclient"), Utf8("eID-KD Mezvara"));
    EXPECT_EQ(wxGetTranslation("Cancel", "uiclient"), Utf8("Nulë"));
    EXPECT_EQ(wxGetTranslation("Reader \"%s\"", "uiclient"), Utf8("Lesnik \"%s\""));
    EXPECT_EQ(wxGetTranslation("OK", "wx"), Utf8("Bon"));
    EXPECT_EQ(wxGetTranslation("Error", "wx"), Utf8("Falë"));
}

// The GTK port shows a button whose label equals the (translated) stock label
// as GTK's stock button, with GTK's own untranslated text. The dialog's
// buttons keep their Kaldoran labels only while the catalogues keep the two
// apart.
TEST_F(Catalogue, DialogButtonsAreNotTakenForStockButtons)
{
    wxLocale locale;
    ASSERT_TRUE(locale.Init(eidkd::RegisterKaldoran(), 0));
    wxLocale::AddCatalogLookupPathPrefix(m_languages);
    ASSERT_TRUE(locale.AddCatalog("wx"));
    ASSERT_TRUE(locale.AddCatalog("uiclient"));
    EXPECT_FALSE(wxIsStockLabel(wxID_OK, _("OK"))) << _("OK");
    EXPECT_FALSE(wxIsStockLabel(wxID_CANCEL, _("Cancel"))) << _("Cancel");
}

TEST_F(Catalogue, EnglishUsesTheKeys)
{
    wxLocale locale;
    ASSERT_TRUE(locale.Init(wxLANGUAGE_ENGLISH_US, 0));
    wxLocale::AddCatalogLookupPathPrefix(m_languages);
    locale.AddCatalog("wx");
    locale.AddCatalog("uiclient");
    EXPECT_EQ(_("Cancel"), "Cancel");
    EXPECT_EQ(_("Please enter the CAN of your card in the field below."),
              "Please enter the CAN of your card in the field below.");
}

TEST(Logo, IsA32By32IconWithTransparency)
{
    EXPECT_EQ(sizeof logo_ico, 4286u);
    wxImage::AddHandler(new wxICOHandler);
    wxMemoryInputStream stream(logo_ico, sizeof logo_ico);
    wxImage image(stream, wxBITMAP_TYPE_ICO);
    ASSERT_TRUE(image.IsOk());
    EXPECT_EQ(image.GetWidth(), 32);
    EXPECT_EQ(image.GetHeight(), 32);
    ASSERT_TRUE(image.HasAlpha());
    // Transparent corner, opaque card in the middle, rows not upside down:
    // the chip (gold: much more red than blue) sits in the left half.
    EXPECT_EQ(image.GetAlpha(0, 0), 0);
    EXPECT_EQ(image.GetAlpha(16, 16), 255);
    EXPECT_GT(image.GetRed(8, 14), image.GetBlue(8, 14) + 80);
    EXPECT_GT(image.GetBlue(3, 8), image.GetRed(3, 8) + 80);
}

} // namespace
