#include "description_link.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DescriptionLink, FindsTheFirstAddress)
{
    struct Case {
        const char *description;
        const char *link;
    };
    const Case cases[] = {
        {"See https://tax.example.kd/help?year=2024&form=1 now",
         "https://tax.example.kd/help?year=2024&form=1"},
        {"Help: http://www.example.kd.", "http://www.example.kd"}, // a full stop dropped
        {"Twice: http://example.kd/a..", "http://example.kd/a."},  // only one
        {"http://a.kd http://bb.kd", "http://bb.kd"},              // two bytes before the dot
        {"http://ab.k http://bb.kd", "http://bb.kd"},              // two letters after it
        {"http://ab.k1 http://bb.kd", "http://bb.kd"},
        {"HTTPS://ab.kd, https://bb.kd", "https://bb.kd"}, // the scheme's case counts
        {"ftp://ab.kd", ""},
        {"No address in http:// alone", ""},
        {"(https://ab.kd/x)", "https://ab.kd/x"},                  // ends at a byte it cannot hold
        {"https://ab.kd/K\xc3\xa4ytt\xc3\xb6", "https://ab.kd/K"}, // and at a non-ASCII one
        {"https://a?b.kd", ""},                                    // '?' only after the host
        {"https://a/b.kd/x", ""},                                  // and '/'
        {"https://user@host.kd:8443/p#top", "https://user@host.kd:8443/p#top"},
        {"https://1.2.3.4/x https://ab.kd", "https://ab.kd"}, // letters after a dot
        {"https://x.y.ab", "https://x.y.ab"},                 // any later dot
        {"httphttps://ab.kd", "https://ab.kd"},
        {"https:http://ab.kd", "http://ab.kd"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FindDescriptionLink(c.description), c.link) << c.description;
}

} // namespace
