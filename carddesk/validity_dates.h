// The form of the certificates' validity dates on the card pages.
//
// The dates carry the weekday and month names of the C library's time locale
// (LC_TIME, which the language's locale sets). They carry names only while
// that locale gives the names the language's catalogue expects: each full
// month and weekday name equal to the catalogue's translation of the English
// one. Otherwise (a Kaldoran window over a kd_KD locale made from English's
// definition, or over a time locale without Kaldoran names) the dates are
// numeric, so that English names never stand among Kaldoran texts.
#pragma once

// "%A,  %B  %d,  %Y %H:%M:%S" while the time locale gives the catalogue's
// names, else the numeric "%d.%m.%Y %H:%M:%S" (the Kaldoran locale's own
// date form). A wxDateTime / strftime format.
const char *ValidityDateFormat();

// Whether the current time locale's full month and weekday names are the
// current catalogue's translations of the English names.
bool TimeLocaleHasCatalogueNames();
