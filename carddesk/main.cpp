// CardDesk's process entry: hands control to the toolkit, which creates MyApp.

#include "app.h"

wxIMPLEMENT_APP(MyApp);
