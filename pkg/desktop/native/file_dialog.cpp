// The file choosers through GTK 3's native chooser (a portal where the
// desktop offers one, GTK's own dialog elsewhere), answered by its
// "response" signal rather than a nested loop.
#include "pkg/desktop/native/file_dialog.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

namespace quillnest::desktop::native {

namespace fs = std::filesystem;

// For " *.png ;;*.jpg" the result is "*.png" and "*.jpg".
std::vector<std::string> FilterPatterns(std::string_view pattern) {
  std::vector<std::string> out;
  while (!pattern.empty()) {
    const std::size_t end = pattern.find(';');
    std::string_view part = pattern.substr(0, end);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    // Without this break the last part would loop forever: npos + 1 wraps to 0, and
    // remove_prefix(0) would leave `pattern` as it is.
    if (end == std::string_view::npos) break;
    pattern.remove_prefix(end + 1);
  }
  return out;
}

namespace {

struct PendingDialog {
  std::function<void(std::vector<std::string>)> done;
};

void OnResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the object ShowFileDialog allocated for the signal, so it is freed on return
  // whatever the answer was.
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK hands over both the list and its strings, so each name is copied and then freed, and the
    // list itself after them.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      paths.emplace_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  // Drops the reference that ShowFileDialog got from gtk_file_chooser_native_new and left in place
  // while the dialog was shown. The file names have to be read before this.
  g_object_unref(dialog);
  if (pending->done) pending->done(std::move(paths));
}

// The window the user works in, so the dialog stays above it.
GtkWindow* FocusedWindow() {
  // The list is the caller's to free, but the windows in it are not. With no active window the
  // result is null and the dialog gets no parent.
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = all; w != nullptr && found == nullptr; w = w->next) {
    if (gtk_window_is_active(GTK_WINDOW(w->data))) found = GTK_WINDOW(w->data);
  }
  g_list_free(all);
  return found;
}

void SetDefaultPath(GtkFileChooser* chooser, const std::string& default_path) {
  if (default_path.empty()) return;
  std::error_code ec;
  const fs::path p(default_path);
  // An existing folder is opened with no name suggested. Otherwise "/srv/docs/out.txt" opens
  // /srv/docs, if that exists, and suggests out.txt; a bare "out.txt", or one in a missing folder,
  // sets just the name.
  if (fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
    gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
}

}  // namespace

void ShowFileDialog(const FileDialogRequest& request, std::function<void(std::vector<std::string>)> done) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string_view title = kOpenFileTitle;
  const char* accept = "_Open";
  switch (request.kind) {
    case FileDialogKind::kOpenFile: break;
    case FileDialogKind::kOpenFolder:
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      title = kOpenFolderTitle;
      break;
    case FileDialogKind::kSaveFile:
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      title = kSaveFileTitle;
      accept = "_Save";
      break;
  }
  const std::string shown_title = request.title.empty() ? std::string(title) : request.title;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(shown_title.c_str(), FocusedWindow(), action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, request.kind == FileDialogKind::kOpenFile && request.multiple);
  // GTK takes a suggested name for the save action, not for opening, so the default path is
  // applied to this kind alone.
  if (request.kind == FileDialogKind::kSaveFile) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    SetDefaultPath(chooser, request.default_path);
  }
  if (request.kind != FileDialogKind::kOpenFolder) {
    for (const FileFilter& f : request.filters) {
      const std::vector<std::string> patterns = FilterPatterns(f.pattern);
      if (f.display_name.empty() || patterns.empty()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.display_name.c_str());
      for (const std::string& glob : patterns) gtk_file_filter_add_pattern(filter, glob.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }
  // Connected before the dialog is shown, so no answer can be missed. The dialog and the
  // PendingDialog outlive this function and are both released in OnResponse.
  g_signal_connect(dialog, "response", G_CALLBACK(&OnResponse), new PendingDialog{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace quillnest::desktop::native
