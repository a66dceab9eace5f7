// The drag-out's system drag through GTK 3. The drag's source is an
// invisible widget of its own, so it needs nothing of the window the page
// lives in; the pointer's first button, held since the page saw it
// pressed, carries it.
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "pkg/desktop/native/drag_out.h"

namespace quillnest::desktop::native {

namespace fs = std::filesystem;
namespace zb = zarvo::base;

namespace {

enum DragInfo : guint { kDragURIs = 1, kDragText = 2 };

// Owned by the drag's signal handlers until it has ended.
struct SystemDrag {
  std::vector<std::string> uris;
  std::string text;
  std::function<void(zb::Status)> done;
  GtkWidget* source = nullptr;
};

void OnDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint info, guint, gpointer data) {
  auto* drag = static_cast<SystemDrag*>(data);
  if (info == kDragURIs) {
    std::vector<gchar*> list;
    for (std::string& uri : drag->uris) list.push_back(uri.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(selection, list.data());
  } else if (info == kDragText) {
    gtk_selection_data_set_text(selection, drag->text.data(), static_cast<gint>(drag->text.size()));
  }
}

gboolean DestroyLater(gpointer data) {
  std::unique_ptr<SystemDrag> drag(static_cast<SystemDrag*>(data));
  gtk_widget_destroy(drag->source);
  g_object_unref(drag->source);
  return G_SOURCE_REMOVE;
}

void OnEnd(GtkWidget*, GdkDragContext*, gpointer data) {
  auto* drag = static_cast<SystemDrag*>(data);
  auto done = std::move(drag->done);
  // The source goes once GTK is done with it, not inside its own signal.
  g_idle_add(&DestroyLater, drag);
  if (done) done({});
}

}  // namespace

void StartSystemDrag(const std::vector<std::string>& paths, std::function<void(zb::Status)> done) {
  auto drag = std::make_unique<SystemDrag>();
  for (const std::string& p : paths) {
    std::error_code ec;
    const std::string absolute = fs::absolute(p, ec).lexically_normal().string();
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
    if (uri == nullptr) continue;
    drag->uris.emplace_back(uri);
    g_free(uri);
    drag->text += absolute + "\n";
  }
  drag->done = std::move(done);
  drag->source = gtk_invisible_new();
  g_object_ref_sink(drag->source);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, kDragURIs);
  gtk_target_list_add_text_targets(targets, kDragText);
  g_signal_connect(drag->source, "drag-data-get", G_CALLBACK(&OnDataGet), drag.get());
  g_signal_connect(drag->source, "drag-end", G_CALLBACK(&OnEnd), drag.get());
  GdkDragContext* context = gtk_drag_begin_with_coordinates(drag->source, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (context != nullptr) {
    drag.release();  // OnEnd hands it to DestroyLater
    return;
  }
  gtk_widget_destroy(drag->source);
  g_object_unref(drag->source);
  auto failed = std::move(drag->done);
  if (failed) failed(zb::Fail(std::string(kErrDragOutNotStarted)));
}

}  // namespace quillnest::desktop::native
