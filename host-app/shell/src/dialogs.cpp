// Native dialogs: message boxes (also the pages' alert and confirm) and the file
// choosers of the dialog commands. Each is modal to its window and answers when the
// user closes it, without blocking the main loop.
#include <nlohmann/json.hpp>

#include "shell_internal.hpp"

namespace tunevane::shell {
namespace {

// An unknown kind is shown as plain information.
GtkMessageType message_type(std::string_view kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  if (kind == "question") return GTK_MESSAGE_QUESTION;
  return GTK_MESSAGE_INFO;
}

GtkWidget* message_dialog(GtkWindow* parent, const std::string& title, const std::string& message,
                          std::string_view kind, GtkButtonsType buttons) {
  // The message goes in as an argument to "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             message_type(kind), buttons, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? "Tunevane" : title.c_str());
  return dialog;
}

// Connects a C++ callable to the dialog's response and destroys the dialog once it has run. The
// callable lives on the heap and belongs to the signal closure, whose destroy notice deletes it.
// It is therefore also freed when the dialog goes away with its parent without an answer.
template <typename F>
void on_response(GtkWidget* dialog, F handler) {
  auto* boxed = new F(std::move(handler));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        (*static_cast<F*>(data))(response);
        // GLib holds the closure while it is being called, so destroying the dialog here does not
        // free the callable under its own feet.
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      boxed, [](gpointer data, GClosure*) { delete static_cast<F*>(data); }, G_CONNECT_DEFAULT);
}

}  // namespace

// Returns at once; `done` gets its answer later from the main loop. Only OK or Yes count as true,
// so Cancel and closing the window both give false, even for a box that has just an OK button.
void show_message_dialog(GtkWindow* parent, const std::string& title, const std::string& message,
                         std::string_view kind, std::function<void(bool)> done) {
  GtkButtonsType buttons = kind == "question" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
  GtkWidget* dialog = message_dialog(parent, title, message, kind, buttons);
  bool answered = false;
  // The lambda is mutable and `answered` is its own copy, kept in the boxed callable between
  // calls. A second response would find it set and not call `done` again.
  on_response(dialog, [done = std::move(done), answered](gint response) mutable {
    if (answered) return;
    answered = true;
    done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  });
  gtk_widget_show(dialog);
}

// Returning true tells WebKit that the dialog is handled here; false leaves the other kinds, such
// as prompt, to WebKit's default.
bool on_script_dialog(WebKitWebView*, WebKitScriptDialog* script_dialog, GtkWindow* parent) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script_dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return false;
  std::string message = webkit_script_dialog_get_message(script_dialog);
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* dialog = message_dialog(parent, "Tunevane", message, confirm ? "question" : "info",
                                     confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK);
  // The reference keeps the script dialog alive after this handler returns, and marks it as
  // answered later. It is given back in the response handler.
  webkit_script_dialog_ref(script_dialog);
  on_response(dialog, [script_dialog, confirm](gint response) {
    // The result must be set before the close, which lets the waiting script go on, and it may
    // only be set on a confirm dialog.
    if (confirm) webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_OK);
    webkit_script_dialog_close(script_dialog);
    webkit_script_dialog_unref(script_dialog);
  });
  gtk_widget_show(dialog);
  return true;
}

void run_file_dialog(GtkWindow* parent, bool save, const nlohmann::json& options,
                     std::function<void(nlohmann::json)> done) {
  // An option that is missing or of the wrong type counts as empty text, or as false in `flag`
  // below. `find` also returns end() when `options` is not an object.
  auto text = [&](const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() && it->get<bool>();
  };
  // Saving always names one file, so both options are ignored there.
  bool directory = !save && flag("directory");
  bool multiple = !save && flag("multiple");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  std::string title = text("title");
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.empty() ? (save ? "Save" : "Open") : title.c_str(), parent, action, nullptr,
                                  nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  std::string default_path = text("defaultPath");
  if (!default_path.empty()) {
    // A path to save to that is no existing folder is split into folder and proposed name:
    // "/music/list.txt" opens "/music" and proposes "list.txt". An existing folder is only opened.
    if (save && !g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gchar* dir = g_path_get_dirname(default_path.c_str());
      gchar* base = g_path_get_basename(default_path.c_str());
      // A name alone is proposed in the user's documents (else home), not in whatever
      // folder the program was started from.
      if (!g_path_is_absolute(dir)) {
        // This may be null when no documents folder is set up. The string belongs to GLib, so it
        // is copied below and `dir` can be freed the same way in either case.
        const gchar* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
        g_free(dir);
        dir = g_strdup(documents != nullptr && g_file_test(documents, G_FILE_TEST_IS_DIR) ? documents : g_get_home_dir());
      }
      gtk_file_chooser_set_current_folder(fc, dir);
      gtk_file_chooser_set_current_name(fc, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_current_folder(fc, default_path.c_str());
    }
  }
  if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
    for (const auto& f : *filters) {
      if (!f.is_object()) continue;
      // A filter without a name is shown as "Files". An extension such as "mp3" becomes the
      // pattern "*.mp3", and entries that are not strings are skipped.
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
      if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
        for (const auto& e : *exts) {
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        }
      }
      gtk_file_chooser_add_filter(fc, filter);
    }
  }
  auto* boxed = new std::function<void(nlohmann::json)>(std::move(done));
  // The response handler is a plain function pointer and cannot capture, so the flag travels on
  // the chooser itself.
  g_object_set_data(G_OBJECT(chooser), "tv-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     // Takes over the boxed callback, so it is freed when this handler ends.
                     std::unique_ptr<std::function<void(nlohmann::json)>> callback(
                         static_cast<std::function<void(nlohmann::json)>*>(data));
                     // Null remains the answer when the user cancels or closes the chooser.
                     nlohmann::json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       nlohmann::json paths = nlohmann::json::array();
                       for (GSList* f = files; f != nullptr; f = f->next) paths.push_back(static_cast<char*>(f->data));
                       g_slist_free_full(files, g_free);
                       bool many = g_object_get_data(G_OBJECT(d), "tv-multiple") != nullptr;
                       // With "multiple" the answer is an array even for one file, as in
                       // ["/a.mp3"]; without it, the bare path "/a.mp3".
                       if (many) answer = paths;
                       else if (!paths.empty()) answer = paths[0];
                     }
                     (*callback)(std::move(answer));
                     // Drops the reference received when the chooser was created. No widget owns a
                     // native chooser, so it lives until this point.
                     g_object_unref(d);
                   }),
                   boxed);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace tunevane::shell
