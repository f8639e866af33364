// The dialog plugin: the system's open and save dialogs and message boxes,
// shown transient for the calling window. A dialog runs beside the main loop:
// the command answers when the user has chosen (null when the dialog was
// cancelled). Every chosen path joins the file plugin's allow list.
//
//   plugin:dialog|open {options: {multiple?, directory?, title?, defaultPath?, filters?}}
//       -> null | string | string[] (multiple)
//   plugin:dialog|save {options: {title?, defaultPath?, filters?}} -> null | string
//   plugin:dialog|message {message, title?, kind?: "info" | "warning" | "error", okLabel?} -> true
#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "framework/plugins/dialog_options.hpp"
#include "framework/plugins/plugins.hpp"
#include "platform/text.hpp"

namespace framework {

namespace {

// Returned as the error text when the front end has no windows, so a page in serve mode gets a
// reason and not a null it would read as a cancelled dialog.
constexpr std::string_view kServeHasNoDialogs = "the system file dialogs need the desktop window; serve mode has none";

// Where the dialog is shown: the calling window's top level.
std::expected<GtkWindow*, std::string> parent_of(Invocation& inv) {
    // This test comes before the lookup by name, so that a run without windows answers with the
    // serve mode text and not with "window not found".
    if (!inv.app.frontend().has_windows()) return std::unexpected(std::string(kServeHasNoDialogs));
    Window* w = inv.app.get_window(inv.window);
    if (!w) return std::unexpected(fmt::format("window not found: {}", inv.window));
    // The backend's top level arrives untyped and the cast checks nothing, so it must really be a
    // GtkWindow. A null is still caught on the next line.
    auto* top = static_cast<GtkWindow*>(w->backend().toplevel());
    if (!top) return std::unexpected(std::string("the system dialogs need a window of the desktop"));
    return top;
}

// One dialog waiting for the user; owned by its "response" handler.
struct PendingChooser {
    // Held by reference while the dialog is open, so the App must outlive every dialog still
    // waiting for its user.
    App& app;
    Responder respond;
    // Sets the shape of the answer: with it one chosen path still comes back as an array of one,
    // without it as a bare string.
    bool multiple = false;
    bool directory = false;
    bool save = false;
};

// GTK gives the caller both the list and the strings in it, so each name is copied before it is
// freed, and the list cells go last.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> out;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n; n = n->next) {
        out.emplace_back(static_cast<const char*>(n->data));
        g_free(n->data);
    }
    g_slist_free(names);
    return out;
}

// Turns an accepted dialog into the command's answer. An accept without any path gives null, the
// same as a cancel. The first path that fails a check turns the whole answer into an error, even
// if others were chosen with it.
CommandResult answer_of(PendingChooser& p, GtkFileChooser* chooser) {
    auto paths = chosen_paths(chooser);
    if (paths.empty()) return json(nullptr);
    for (const auto& path : paths) {
        // A file name on Linux is any run of bytes, while a JSON string has to be UTF-8, so this
        // test must come before a path is put into json.
        if (!platform::is_valid_utf8(path))
            return std::unexpected(std::string("the chosen path is not valid UTF-8 and cannot be passed on"));
        // The grant is made here, before the page learns the path, so a file command sent right
        // after the answer finds it in place. The flag is true just for a folder picked in an open
        // dialog; a save passes false whatever directory holds.
        if (auto err = p.app.acl().allow_fs_path(path, p.directory && !p.save)) return std::unexpected(std::move(*err));
    }
    if (p.multiple) return json(paths);
    return json(paths.front());
}

// Ends the life of one dialog. The unique_ptr takes over the record made in run_chooser, the paths
// are read while the dialog still exists, and the page is answered last, when the dialog is
// already gone.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingChooser> p(static_cast<PendingChooser*>(data));
    CommandResult answer = json(nullptr);
    // A cancel or a closed dialog brings another response code and leaves the answer at null.
    if (response == GTK_RESPONSE_ACCEPT) answer = answer_of(*p, GTK_FILE_CHOOSER(dialog));
    // The handler holds a raw pointer to the record, which is freed when this function returns.
    // Left connected, a second response would use and free it again.
    g_signal_handlers_disconnect_by_data(dialog, data);
    gtk_native_dialog_destroy(dialog);
    // Destroying a native dialog does not release the reference that gtk_file_chooser_native_new
    // gave to run_chooser; this does.
    g_object_unref(dialog);
    p->respond(std::move(answer));
}

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // A file is listed when it matches any one of the patterns, so a filter with several of
        // them shows the union.
        for (const auto& pattern : filter_patterns(f)) gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// Opens the dialog at the default path: a folder opens there; a file is
// selected (open) or suggested by name in its folder (save).
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
    if (path.empty()) return;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* base = g_path_get_basename(path.c_str());
    // The test for a slash is needed for bare names: for "notes.txt" the directory part is ".",
    // which is an existing folder and would move the dialog to the working directory of the
    // process. "/home/a/notes.txt" gives "/home/a", which is used if it exists.
    const bool has_folder = path.find('/') != std::string::npos && g_file_test(dir, G_FILE_TEST_IS_DIR);
    if (has_folder) gtk_file_chooser_set_current_folder(chooser, dir);
    if (save) {
        // The name is suggested even when its folder was missing or not given; the file itself
        // need not exist yet.
        gtk_file_chooser_set_current_name(chooser, base);
    } else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS) && g_path_is_absolute(path.c_str())) {
        gtk_file_chooser_set_filename(chooser, path.c_str());
    }
    // Both strings were newly allocated by GLib and belong to this function.
    g_free(dir);
    g_free(base);
}

// One open or save dialog, its options read and checked.
struct ChooserRequest {
    bool multiple = false;
    bool directory = false;
    std::string title;
    std::string default_path;
    std::vector<DialogFilter> filters;
    bool save = false;
};

// Builds and shows the dialog and returns at once. From the call of defer() on, the answer belongs
// to on_chooser_response, so what is returned here is not what the page receives.
CommandResult run_chooser(Invocation& inv, GtkWindow* parent, const ChooserRequest& o) {
    const bool save = o.save;
    // save is tested first and wins over directory.
    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(o.title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The answer is made of file names, and a remote location may have none, so the choice is
    // limited to local files.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // GTK does not accept multiple selection in save mode, hence the test here and the same one
    // when the record is filled below.
    if (!save) gtk_file_chooser_set_select_multiple(chooser, o.multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, o.filters);
    apply_default_path(chooser, o.default_path, save);

    // The values follow the order of the fields in PendingChooser. Nothing but the response
    // handler frees this record, so it must be connected before the dialog is shown.
    auto* pending = new PendingChooser{inv.app, inv.defer(), o.multiple && !save, o.directory, save};
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return json(nullptr);  // answered by the response handler
}

GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
        case MessageKind::warning: return GTK_MESSAGE_WARNING;
        case MessageKind::error: return GTK_MESSAGE_ERROR;
        // info leaves the switch and shares the last return with any value outside the
        // enumeration.
        case MessageKind::info: break;
    }
    return GTK_MESSAGE_INFO;
}

class DialogPlugin : public Plugin {
public:
    std::string name() const override { return "dialog"; }
};

}  // namespace

namespace dialog_commands {

Command open() {
    return sync_command("plugin:dialog|open", returns<OpenDialogAnswer>(),
                        arg_or<OpenDialogOptions>("options", OpenDialogOptions{}),
                        [](Invocation& inv, const OpenDialogOptions& o) -> CommandResult {
                            // The options are judged before the window is looked up, so bad
                            // options are reported as such even where no dialog could be shown.
                            if (auto reason = unusable_dialog_options(o.title, o.default_path, o.filters))
                                return std::unexpected(std::move(*reason));
                            auto parent = parent_of(inv);
                            if (!parent) return std::unexpected(parent.error());
                            // The braces fill ChooserRequest by position, so a new field there
                            // must be added in the same place here and in save().
                            return run_chooser(inv, *parent,
                                               {o.multiple, o.directory, dialog_title(o.title, o.directory, false),
                                                o.default_path.value_or(""), o.filters, false});
                        })
        .allow({kMainWindow, kPetWindow});
}

Command save() {
    return sync_command("plugin:dialog|save", returns<std::optional<std::string>>(),
                        arg_or<SaveDialogOptions>("options", SaveDialogOptions{}),
                        [](Invocation& inv, const SaveDialogOptions& o) -> CommandResult {
                            if (auto reason = unusable_dialog_options(o.title, o.default_path, o.filters))
                                return std::unexpected(std::move(*reason));
                            auto parent = parent_of(inv);
                            if (!parent) return std::unexpected(parent.error());
                            // multiple and directory are fixed to false, since a save names
                            // exactly one file.
                            return run_chooser(inv, *parent,
                                               {false, false, dialog_title(o.title, false, true),
                                                o.default_path.value_or(""), o.filters, true});
                        })
        .allow({kMainWindow, kPetWindow});
}

Command message() {
    return sync_command(
               "plugin:dialog|message", returns<bool>(), arg<std::string>("message"), opt<std::string>("title"),
               arg_or<MessageKindName>("kind", MessageKind::info), opt<std::string>("okLabel"),
               [](Invocation& inv, const std::string& text, const std::optional<std::string>& title, MessageKind kind,
                  const std::optional<std::string>& ok_label) -> CommandResult {
                   if (auto reason = unusable_message(text, title, ok_label)) return std::unexpected(std::move(*reason));
                   auto parent = parent_of(inv);
                   if (!parent) return std::unexpected(parent.error());
                   // The text goes through "%s", so a message such as "100%s done" is shown as
                   // written and not read as a format. The box starts without buttons because its
                   // one button is added below.
                   GtkWidget* dialog = gtk_message_dialog_new(
                       *parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                       message_type(kind), GTK_BUTTONS_NONE, "%s", text.c_str());
                   // An empty title counts as a missing one and also becomes "Message".
                   gtk_window_set_title(GTK_WINDOW(dialog), title && !title->empty() ? title->c_str() : "Message");
                   gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label ? ok_label->c_str() : "OK", GTK_RESPONSE_OK);
                   // Any answer closes the box; the box answers when it is gone, also
                   // when its window went first.
                   g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) {
                                        gtk_widget_destroy(GTK_WIDGET(d));
                                    }),
                                    nullptr);
                   // The Responder lives on the heap and belongs to the signal's closure, whose
                   // last callback deletes it. Answering on "destroy" covers both ways out: the
                   // user's response and the end of the parent window.
                   g_signal_connect_data(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                             auto* respond = static_cast<Responder*>(data);
                                             // "destroy" can be emitted more than once for a
                                             // widget. The exchange empties the stored Responder
                                             // before calling it, so a second emission finds
                                             // nothing and the command is answered once.
                                             if (*respond) std::exchange(*respond, nullptr)(json(true));
                                         }),
                                         new Responder(inv.defer()),
                                         +[](gpointer data, GClosure*) { delete static_cast<Responder*>(data); },
                                         G_CONNECT_DEFAULT);
                   gtk_widget_show_all(dialog);
                   return json(nullptr);  // answered when the box is gone
               })
        .allow({kMainWindow, kPetWindow});
}

}  // namespace dialog_commands

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace framework
