// The embedded images: file bytes generated at build time from images/.

#include "images.h"

#include <wx/image.h>
#include <wx/mstream.h>

#include "about_png.h"
#include "arrow_png.h"
#include "cancel_png.h"
#include "carddesk_ico.h"
#include "connected_png.h"
#include "connecting_png.h"
#include "exit_png.h"
#include "help_png.h"
#include "kd_png.h"
#include "logs_png.h"
#include "ok_png.h"
#include "pinpad_png.h"
#include "quorvane_png.h"
#include "settings_png.h"
#include "us_png.h"
#include "waiting_png.h"
#include "welcome_PNG.h"
#include "welcome_kd_PNG.h"

// Stream, image and bitmap live for the rest of the run; function-local
// statics make the first call thread-safe.
#define CARDDESK_EMBEDDED_BITMAP(name, type)                                                       \
    wxBitmap *name##_to_wx_bitmap()                                                                \
    {                                                                                              \
        static wxMemoryInputStream stream(name, sizeof name);                                      \
        static wxImage image(stream, type);                                                        \
        static wxBitmap bitmap(image);                                                             \
        return &bitmap;                                                                            \
    }

// Each expansion defines name_to_wx_bitmap(), which returns the address of one static bitmap, so
// every call gets the same object. `name` must be a byte array rather than a pointer, because
// `sizeof name` is the length given to the stream. The two welcome images use wxBITMAP_TYPE_ANY,
// which lets wxImage detect the format from the bytes; the other images state their format. The
// image handler for that format must be registered before the first call. If it is not, the image
// fails to load, and that failed bitmap stays cached for the rest of the run.
CARDDESK_EMBEDDED_BITMAP(welcome_PNG, wxBITMAP_TYPE_ANY)
CARDDESK_EMBEDDED_BITMAP(welcome_kd_PNG, wxBITMAP_TYPE_ANY)
CARDDESK_EMBEDDED_BITMAP(arrow_png, wxBITMAP_TYPE_PNG)
CARDDESK_EMBEDDED_BITMAP(ok_png, wxBITMAP_TYPE_PNG)
CARDDESK_EMBEDDED_BITMAP(cancel_png, wxBITMAP_TYPE_PNG)
CARDDESK_EMBEDDED_BITMAP(connecting_png, wxBITMAP_TYPE_PNG)
CARDDESK_EMBEDDED_BITMAP(connected_png, wxBITMAP_TYPE_PNG)
CARDDESK_EMBEDDED_BITMAP(waiting_png, wxBITMAP_TYPE_PNG)
CARDDESK_EMBEDDED_BITMAP(pinpad_png, wxBITMAP_TYPE_PNG)
CARDDESK_EMBEDDED_BITMAP(settings_png, wxBITMAP_TYPE_PNG)
CARDDESK_EMBEDDED_BITMAP(exit_png, wxBITMAP_TYPE_PNG)
CARDDESK_EMBEDDED_BITMAP(help_png, wxBITMAP_TYPE_PNG)
CARDDESK_EMBEDDED_BITMAP(logs_png, wxBITMAP_TYPE_PNG)
CARDDESK_EMBEDDED_BITMAP(about_png, wxBITMAP_TYPE_PNG)
CARDDESK_EMBEDDED_BITMAP(us_png, wxBITMAP_TYPE_PNG)
CARDDESK_EMBEDDED_BITMAP(kd_png, wxBITMAP_TYPE_PNG)
CARDDESK_EMBEDDED_BITMAP(carddesk_ico, wxBITMAP_TYPE_ICO)
CARDDESK_EMBEDDED_BITMAP(quorvane_png, wxBITMAP_TYPE_PNG)
