// The crash dialog through GTK 3.
#include <gtk/gtk.h>

#include <string>

#include "pkg/desktop/native/crash.h"

namespace quillnest::desktop::native {

void RunMessageDialog(std::string_view title, std::string_view message, std::string_view button) {
  const std::string text(message);
  // The message passes through "%s" so that a percent sign in an error text is not read as a
  // format. GTK_BUTTONS_NONE leaves the button added below as the only one.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(button).c_str(), GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Returns on any response, closing the window included, but leaves the dialog in existence,
  // hence the destroy.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace quillnest::desktop::native
