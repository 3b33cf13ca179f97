#pragma once

// How much larger than normal the desktop draws text.

#include <wx/gdicmn.h>

// The desktop's text scale: 1 at the normal resolution of 96 dots per inch,
// 1.5 where the desktop's text is made larger by half (GNOME's "Large Text",
// GDK_DPI_SCALE). Never less than 1.
double DesktopTextScale();

// A size given for normal text, grown with the desktop's text scale.
wxSize ScaledWithText(const wxSize &normal);
