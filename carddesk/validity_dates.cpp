// The validity dates' form: names only where the time locale agrees with the
// catalogue.

#include "validity_dates.h"

#include <wx/intl.h>
#include <wx/string.h>

#include <langinfo.h>

namespace {

const char kNamedFormat[] = "%A,  %B  %d,  %Y %H:%M:%S";
const char kNumericFormat[] = "%d.%m.%Y %H:%M:%S";

struct DateName {
    nl_item item;
    const char *english;
};

// TRANSLATORS: the full month and weekday names, exactly as the LC_TIME of the
// language's locale gives them (Kaldoran: resources/locale/kd_KD). While one of
// them differs from the locale's, certificate dates are shown as numbers.
const DateName kNames[] = {
    {MON_1, wxTRANSLATE("January")},   {MON_2, wxTRANSLATE("February")},
    {MON_3, wxTRANSLATE("March")},     {MON_4, wxTRANSLATE("April")},
    {MON_5, wxTRANSLATE("May")},       {MON_6, wxTRANSLATE("June")},
    {MON_7, wxTRANSLATE("July")},      {MON_8, wxTRANSLATE("August")},
    {MON_9, wxTRANSLATE("September")}, {MON_10, wxTRANSLATE("October")},
    {MON_11, wxTRANSLATE("November")}, {MON_12, wxTRANSLATE("December")},
    {DAY_1, wxTRANSLATE("Sunday")},    {DAY_2, wxTRANSLATE("Monday")},
    {DAY_3, wxTRANSLATE("Tuesday")},   {DAY_4, wxTRANSLATE("Wednesday")},
    {DAY_5, wxTRANSLATE("Thursday")},  {DAY_6, wxTRANSLATE("Friday")},
    {DAY_7, wxTRANSLATE("Saturday")},
};

} // namespace

bool TimeLocaleHasCatalogueNames()
{
    for (const DateName &name : kNames) {
        // In the locale's own encoding, which the toolkit's default
        // conversion (the C library's) decodes.
        const wxString fromLocale(nl_langinfo(name.item));
        if (fromLocale != wxGetTranslation(name.english))
            return false;
    }
    return true;
}

const char *ValidityDateFormat()
{
    return TimeLocaleHasCatalogueNames() ? kNamedFormat : kNumericFormat;
}
