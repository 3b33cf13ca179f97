#include "text_scale.h"

#include <algorithm>
#include <cmath>

// GTK draws text at the screen's font resolution (gdk_screen_get_resolution,
// -1 until set), which it derives from the desktop's "gtk-xft-dpi" setting
// (where the desktop's text scaling factor ends up) times GDK_DPI_SCALE.
// GDK's library comes with the toolkit's; the two functions are declared as
// GTK 3 has them.
extern "C" {
typedef struct _GdkScreen GdkScreen;
GdkScreen *gdk_screen_get_default(void);
double gdk_screen_get_resolution(GdkScreen *screen);
}

double DesktopTextScale()
{
    GdkScreen *screen = gdk_screen_get_default();
    if (screen == nullptr)
        return 1.0;
    const double dpi = gdk_screen_get_resolution(screen);
    if (!(dpi > 0))
        return 1.0;
    return std::max(1.0, dpi / 96.0);
}

wxSize ScaledWithText(const wxSize &normal)
{
    const double scale = DesktopTextScale();
    return wxSize(static_cast<int>(std::lround(normal.x * scale)),
                  static_cast<int>(std::lround(normal.y * scale)));
}
