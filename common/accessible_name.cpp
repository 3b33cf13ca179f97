#include "accessible_name.h"

#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/window.h>

#include <string>

// wxWidgets 3.2 supports wxAccessible on MSW only; on GTK it does nothing.
// What works is the native side. GTK 3 gives every widget an ATK object
// (gtk_widget_get_accessible), which the AT-SPI bridge exposes:
// - atk_object_set_name / atk_object_set_description name and describe it;
//   a name set this way stays until set again, so a label's name follows
//   the label through its "notify::label" signal.
// - gtk_label_set_mnemonic_widget links a GtkLabel (a wxStaticText is one)
//   to the field, and GTK's accessibility then reports the labelled-by and
//   label-for relations; atk_object_add_relationship adds them as well, for
//   accessibility implementations that do not (it adds no duplicate).
// - atk_object_set_role with the "redundant object" role marks an object
//   that clients should ignore: a decorative image.
// - A GtkMessageDialog names its accessible object after its message type
//   (GTK's own "Error", "Information", translated by GTK's catalogue) when
//   it is built, and the toolkit builds it only inside ShowModal. An
//   emission hook on "map", held while the dialog runs, names it after its
//   title just before it shows.
// The field's GTK widget is the one the toolkit connects its events to: for
// a multi-line wxTextCtrl GetHandle() is the scrolled window, and the text
// view inside it is the field. A wxComboBox is a GtkComboBox with an entry
// inside (also when read-only): both are named and linked.
//
// GTK's and ATK's libraries come with the toolkit's; their headers are not
// needed: the few functions used are declared here as GTK 3 and ATK have
// them, and the role and relation are looked up by their stable names.
extern "C" {
typedef struct _AtkObject AtkObject;
typedef struct _GtkLabel GtkLabel;
typedef struct _GParamSpec GParamSpec;
typedef struct _GValue GValue;
typedef struct _GSignalInvocationHint GSignalInvocationHint;
typedef int (*GSignalEmissionHook)(GSignalInvocationHint *hint, unsigned n_values,
                                   const GValue *values, void *data);
AtkObject *gtk_widget_get_accessible(GtkWidget *widget);
void gtk_label_set_mnemonic_widget(GtkLabel *label, GtkWidget *widget);
const char *gtk_label_get_text(GtkLabel *label);
unsigned long gtk_label_get_type(void);
int g_type_check_instance_is_a(void *instance, unsigned long type);
unsigned long g_signal_connect_object(void *instance, const char *signal, void (*handler)(void),
                                      void *object, int flags);
void atk_object_set_name(AtkObject *accessible, const char *name);
void atk_object_set_description(AtkObject *accessible, const char *description);
void atk_object_set_role(AtkObject *accessible, int role);
unsigned long gtk_widget_get_type(void);
unsigned g_signal_lookup(const char *name, unsigned long type);
unsigned long g_signal_add_emission_hook(unsigned signal, unsigned detail, GSignalEmissionHook hook,
                                         void *data, void (*destroy)(void *));
void g_signal_remove_emission_hook(unsigned signal, unsigned long hook);
void *g_value_get_object(const GValue *value);
int atk_object_add_relationship(AtkObject *object, int relationship, AtkObject *target);
int atk_role_for_name(const char *name);
int atk_relation_type_for_name(const char *name);
}

namespace {

GtkWidget *NativeOf(wxWindow *control)
{
    if (auto *text = dynamic_cast<wxTextCtrl *>(control))
        return text->GetConnectWidget();
    return static_cast<GtkWidget *>(control->GetHandle());
}

AtkObject *AccessibleOf(GtkWidget *widget)
{
    return widget != nullptr ? gtk_widget_get_accessible(widget) : nullptr;
}

// A label's text as a field's name: one line, without the colon and blanks
// that the layout puts after it.
std::string NameFromLabel(const char *text)
{
    std::string name;
    bool blank = false;
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\n') {
            blank = !name.empty();
            continue;
        }
        if (blank)
            name += ' ';
        blank = false;
        name += *p;
    }
    while (!name.empty() && (name.back() == ':' || name.back() == ' '))
        name.pop_back();
    return name;
}

void NameFieldFromLabel(GtkLabel *label, AtkObject *field)
{
    atk_object_set_name(field, NameFromLabel(gtk_label_get_text(label)).c_str());
}

// "notify::label": the label's text changed (a new PIN's name, a language).
void OnLabelChanged(GtkLabel *label, GParamSpec *, AtkObject *field)
{
    NameFieldFromLabel(label, field);
}

// A dialog and the name it gets when its native window maps.
struct PendingName {
    wxDialog *dialog;
    std::string name;
};

int NameOnMap(GSignalInvocationHint *, unsigned n_values, const GValue *values, void *data)
{
    const auto *pending = static_cast<PendingName *>(data);
    void *widget = n_values > 0 ? g_value_get_object(values) : nullptr;
    if (widget != nullptr && widget == pending->dialog->GetHandle())
        atk_object_set_name(AccessibleOf(static_cast<GtkWidget *>(widget)), pending->name.c_str());
    return 1; // stays until removed
}

// The hook, held for one scope.
class MapHook {
public:
    explicit MapHook(PendingName *pending)
        : m_signal(g_signal_lookup("map", gtk_widget_get_type())),
          m_hook(m_signal != 0 ? g_signal_add_emission_hook(m_signal, 0, &NameOnMap, pending, nullptr)
                               : 0)
    {
    }
    ~MapHook()
    {
        if (m_hook != 0)
            g_signal_remove_emission_hook(m_signal, m_hook);
    }
    MapHook(const MapHook &) = delete;
    MapHook &operator=(const MapHook &) = delete;

private:
    unsigned m_signal;
    unsigned long m_hook;
};

} // namespace

namespace accessible {

int ShowModalNamed(wxDialog &dialog, const wxString &title)
{
    PendingName pending {&dialog, std::string(title.utf8_str())};
    const MapHook hook(&pending);
    if (dialog.GetHandle() != nullptr) // already built: named now
        atk_object_set_name(AccessibleOf(static_cast<GtkWidget *>(dialog.GetHandle())),
                            pending.name.c_str());
    return dialog.ShowModal();
}

void LabelField(wxStaticText *label, wxWindow *field)
{
    auto *labelWidget = static_cast<GtkWidget *>(label->GetHandle());
    GtkWidget *fieldWidget = NativeOf(field);
    if (labelWidget == nullptr || fieldWidget == nullptr
        || !g_type_check_instance_is_a(labelWidget, gtk_label_get_type()))
        return;
    auto *gtkLabel = reinterpret_cast<GtkLabel *>(labelWidget);
    gtk_label_set_mnemonic_widget(gtkLabel, fieldWidget);

    AtkObject *labelObject = AccessibleOf(labelWidget);
    if (labelObject == nullptr)
        return;
    GtkWidget *inner = field->GetConnectWidget();
    for (GtkWidget *widget : {fieldWidget, inner == fieldWidget ? nullptr : inner}) {
        AtkObject *fieldObject = AccessibleOf(widget);
        if (fieldObject == nullptr)
            continue;
        atk_object_add_relationship(fieldObject, atk_relation_type_for_name("labelled-by"),
                                    labelObject);
        atk_object_add_relationship(labelObject, atk_relation_type_for_name("label-for"),
                                    fieldObject);
        NameFieldFromLabel(gtkLabel, fieldObject);
        // Disconnected by GLib when the field's accessible object goes.
        g_signal_connect_object(labelWidget, "notify::label",
                                reinterpret_cast<void (*)(void)>(&OnLabelChanged), fieldObject, 0);
    }
}

void Describe(wxWindow *image, const wxString &description)
{
    if (AtkObject *object = AccessibleOf(NativeOf(image)))
        atk_object_set_description(object, description.utf8_str());
}

void HideDecoration(wxWindow *image)
{
    if (AtkObject *object = AccessibleOf(NativeOf(image)))
        atk_object_set_role(object, atk_role_for_name("redundant object"));
}

} // namespace accessible
