// The system clipboard through GTK 3: reads ask the owner asynchronously,
// one step after another (targets, then the image, then the text), so the
// window loop keeps running while another program answers; a write keeps
// its bytes until GTK lets the clipboard go.
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>

#include "pkg/desktop/native/clipboard.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::native {

namespace zb = zarvo::base;

namespace {

// Owned by the chain of request callbacks until the last one hands the
// content over.
struct ClipboardRead {
  std::function<void(ClipboardContent)> done;
  ClipboardContent content;
  bool want_image = false;  // some image format besides a usable PNG
  bool want_text = false;
};

void FinishRead(ClipboardRead* read) {
  std::unique_ptr<ClipboardRead> owned(read);
  if (owned->done) owned->done(std::move(owned->content));
}

void OnText(GtkClipboard*, const gchar* text, gpointer data) {
  auto* read = static_cast<ClipboardRead*>(data);
  if (text != nullptr) {
    read->content.has_text = true;
    read->content.text = text;
  }
  FinishRead(read);
}

void ReadText(GtkClipboard* clipboard, ClipboardRead* read) {
  if (read->want_text) {
    gtk_clipboard_request_text(clipboard, &OnText, read);
  } else {
    FinishRead(read);
  }
}

void OnImage(GtkClipboard* clipboard, GdkPixbuf* pixbuf, gpointer data) {
  auto* read = static_cast<ClipboardRead*>(data);
  gchar* buffer = nullptr;
  gsize size = 0;
  if (pixbuf != nullptr && gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
    read->content.has_image = true;
    read->content.png_b64 = zb::Base64Encode(std::string_view(buffer, size));
  }
  g_free(buffer);
  ReadText(clipboard, read);
}

void OnPNG(GtkClipboard* clipboard, GtkSelectionData* selection, gpointer data) {
  auto* read = static_cast<ClipboardRead*>(data);
  const guchar* bytes = gtk_selection_data_get_data(selection);
  const gint length = gtk_selection_data_get_length(selection);
  const std::string_view png =
      bytes != nullptr && length > 0 ? std::string_view(reinterpret_cast<const char*>(bytes), length) : "";
  if (IsPNG(png)) {
    read->content.has_image = true;
    read->content.png_b64 = zb::Base64Encode(png);
    ReadText(clipboard, read);
  } else if (read->want_image) {
    // Mislabelled bytes: let GTK convert what else is offered.
    gtk_clipboard_request_image(clipboard, &OnImage, read);
  } else {
    ReadText(clipboard, read);
  }
}

void OnTargets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer data) {
  auto* read = static_cast<ClipboardRead*>(data);
  const GdkAtom png = gdk_atom_intern_static_string(kClipboardPNGMime.data());
  const bool has_png = atoms != nullptr && std::find(atoms, atoms + count, png) != atoms + count;
  read->want_image = atoms != nullptr && gtk_targets_include_image(atoms, count, FALSE);
  read->want_text = atoms != nullptr && gtk_targets_include_text(atoms, count);
  if (has_png) {
    gtk_clipboard_request_contents(clipboard, png, &OnPNG, read);
  } else if (read->want_image) {
    gtk_clipboard_request_image(clipboard, &OnImage, read);
  } else {
    ReadText(clipboard, read);
  }
}

// What the clipboard holds while this program owns it. Freed by GTK's
// clear callback, when another owner takes over or the program ends.
struct OwnedClipboard {
  std::string png;
  std::string text;
  GdkPixbuf* pixbuf = nullptr;  // the decoded image, for the other formats

  ~OwnedClipboard() {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }
};

enum TargetInfo : guint { kInfoPNG = 1, kInfoImage = 2, kInfoText = 3 };

void OnGet(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto* owned = static_cast<const OwnedClipboard*>(data);
  switch (info) {
    case kInfoPNG:
      gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                             reinterpret_cast<const guchar*>(owned->png.data()), static_cast<gint>(owned->png.size()));
      break;
    case kInfoImage: gtk_selection_data_set_pixbuf(selection, owned->pixbuf); break;
    case kInfoText:
      gtk_selection_data_set_text(selection, owned->text.data(), static_cast<gint>(owned->text.size()));
      break;
    default: break;
  }
}

void OnClear(GtkClipboard*, gpointer data) { delete static_cast<OwnedClipboard*>(data); }

GdkPixbuf* DecodePNG(const std::string& png) {
  if (!IsPNG(png)) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

void ReadSystemClipboard(std::function<void(ClipboardContent)> done) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_targets(clipboard, &OnTargets, new ClipboardRead{std::move(done), {}, false, false});
}

zb::Status WriteSystemClipboard(const ClipboardWrite& write) {
  auto owned = std::make_unique<OwnedClipboard>();
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  if (!write.png.empty()) {
    owned->pixbuf = DecodePNG(write.png);
    if (owned->pixbuf == nullptr) {
      gtk_target_list_unref(targets);
      return zb::Fail(std::string(kErrClipboardBadImage));
    }
    owned->png = write.png;
    // The PNG goes out as it came; GTK's image targets list "image/png"
    // again, but the first entry of a target wins.
    gtk_target_list_add(targets, gdk_atom_intern_static_string(kClipboardPNGMime.data()), 0, kInfoPNG);
    gtk_target_list_add_image_targets(targets, kInfoImage, TRUE);
  }
  if (!write.text.empty()) {
    owned->text = write.text;
    gtk_target_list_add_text_targets(targets, kInfoText);
  }
  gint count = 0;
  GtkTargetEntry* table = gtk_target_table_new_from_list(targets, &count);
  gtk_target_list_unref(targets);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const bool set = gtk_clipboard_set_with_data(clipboard, table, count, &OnGet, &OnClear, owned.get());
  if (set) {
    owned.release();  // OnClear frees it
    // A clipboard manager may keep the content once this program ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  }
  gtk_target_table_free(table, count);
  if (!set) return zb::Fail(std::string(kErrClipboardNotOwned));
  return {};
}

}  // namespace quillnest::desktop::native
