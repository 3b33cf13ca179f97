// Images compiled into CardDesk. Each function loads its image on the first
// call and returns the same bitmap for the rest of the run.
#pragma once

#include <wx/bitmap.h>

wxBitmap *welcome_PNG_to_wx_bitmap();    // 398 x 107, Welcome page (English)
wxBitmap *welcome_kd_PNG_to_wx_bitmap(); // 398 x 107, Welcome page (Kaldoran)
wxBitmap *arrow_png_to_wx_bitmap();      // 100 x 32, navigation buttons
wxBitmap *ok_png_to_wx_bitmap();         // 24 x 24, OK buttons of the dialogs
wxBitmap *cancel_png_to_wx_bitmap();     // 24 x 24, Cancel buttons; services status
wxBitmap *connecting_png_to_wx_bitmap(); // 24 x 24, services status
wxBitmap *connected_png_to_wx_bitmap();  // 24 x 24, services status
wxBitmap *waiting_png_to_wx_bitmap();    // 24 x 24, action status dialog
wxBitmap *pinpad_png_to_wx_bitmap();     // 32 x 32, PIN pad dialogs
wxBitmap *settings_png_to_wx_bitmap();   // 16 x 16 menu icons from here on
wxBitmap *exit_png_to_wx_bitmap();
wxBitmap *help_png_to_wx_bitmap();
wxBitmap *logs_png_to_wx_bitmap();
wxBitmap *about_png_to_wx_bitmap();
wxBitmap *us_png_to_wx_bitmap();       // flag of the English menu item
wxBitmap *kd_png_to_wx_bitmap();       // flag of the Kaldoran menu item
wxBitmap *carddesk_ico_to_wx_bitmap(); // 32 x 32 ICO, About dialog logo
wxBitmap *quorvane_png_to_wx_bitmap(); // 145 x 37, maker's logo

// The application icon carddeskicon_xpm (32 x 32 XPM) is images/carddeskicon.xpm,
// included where the icon is set.
