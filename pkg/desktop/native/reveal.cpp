// Reveal in the file manager over D-Bus, with the folder opener as fallback.
#include "pkg/desktop/native/reveal.h"

#include <gio/gio.h>

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "pkg/util/secret_env.h"

namespace quillnest::desktop::native {

namespace fs = std::filesystem;
namespace zb = zarvo::base;

namespace {

// How long the file manager may take to answer before the folder opener
// is used instead.
constexpr int kShowItemsTimeoutMs = 3000;

GDBusConnection* Connect(const RevealOptions& options) {
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  if (options.bus_address.empty()) {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  } else {
    bus = g_dbus_connection_new_for_address_sync(
        options.bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (error != nullptr) g_error_free(error);
  return bus;
}

bool ShowItems(const std::string& path, const RevealOptions& options) {
  GDBusConnection* bus = Connect(options);
  if (bus == nullptr) return false;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  bool shown = false;
  if (uri != nullptr) {
    const gchar* uris[] = {uri, nullptr};
    GError* error = nullptr;
    // No auto-start: a file manager that is not running is not started
    // through the bus; the folder opener below starts one instead.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, std::string(kFileManagerName).c_str(), std::string(kFileManagerPath).c_str(),
                                    std::string(kFileManagerInterface).c_str(),
                                    std::string(kFileManagerShowItems).c_str(), g_variant_new("(^ass)", uris, ""),
                                    nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kShowItemsTimeoutMs, nullptr, &error);
    if (reply != nullptr) {
      shown = true;
      g_variant_unref(reply);
    }
    if (error != nullptr) g_error_free(error);
    g_free(uri);
  }
  g_object_unref(bus);
  return shown;
}

zb::Status OpenFolder(const std::string& folder) {
  std::vector<std::string> env = util::ChildEnvironment();
  std::vector<gchar*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program(kFolderOpener);
  std::string arg = folder;
  gchar* argv[] = {program.data(), arg.data(), nullptr};
  GError* error = nullptr;
  // Without DO_NOT_REAP_CHILD the opener is started through an
  // intermediate process, so it never lingers as this program's zombie.
  gboolean ok = g_spawn_async(nullptr, argv, envp.data(),
                              static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                       G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL),
                              nullptr, nullptr, nullptr, &error);
  if (ok) return {};
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return zb::Fail(zb::Errorf(kFmtRevealStart, kFolderOpener, message));
}

}  // namespace

zb::Status RevealInFileManager(std::string_view path, const RevealOptions& options) {
  if (path.empty()) return zb::Fail(std::string(kErrRevealEmptyPath));
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) absolute = fs::path(path);
  if (ShowItems(absolute.string(), options)) return {};
  fs::path folder = absolute.parent_path();
  if (folder.empty()) folder = absolute;
  return OpenFolder(folder.string());
}

}  // namespace quillnest::desktop::native
