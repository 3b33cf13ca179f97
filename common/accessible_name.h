#pragma once

// Names, descriptions and label relations for assistive technology (screen
// readers), set on the native GTK widgets behind the toolkit's controls.

#include <wx/string.h>

class wxDialog;
class wxStaticText;
class wxWindow;

namespace accessible {

// Makes `label` the label of `field`: the field's accessible name is the
// label's text as shown (no mnemonic marker, no trailing colon), set again
// whenever the label's text changes, and the two are linked by the
// labelled-by and label-for relations.
void LabelField(wxStaticText *label, wxWindow *field);

// Describes an image that carries meaning.
void Describe(wxWindow *image, const wxString &description);

// Hides a purely decorative image from assistive technology.
void HideDecoration(wxWindow *image);

// Shows a modal dialog named `title` for assistive technology from the moment
// it appears, and returns its answer. A native message box is otherwise named
// after its kind ("Error", "Information") in the toolkit's own language,
// whatever its title.
int ShowModalNamed(wxDialog &dialog, const wxString &title);

} // namespace accessible
