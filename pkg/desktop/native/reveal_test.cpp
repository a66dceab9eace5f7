#include "pkg/desktop/native/reveal.h"

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/persist/testing/test_support.h"

namespace quillnest::desktop::native {
namespace {

namespace fs = std::filesystem;
using persist::testing::ReadFile;
using persist::testing::TempDir;

// A private bus: a dbus-daemon of its own, ended with the fixture.
class PrivateBus {
 public:
  PrivateBus() {
    gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"), const_cast<gchar*>("--nofork"),
                     const_cast<gchar*>("--print-address=1"), nullptr};
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                  nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      ADD_FAILURE() << "dbus-daemon: " << (error ? error->message : "?");
      if (error) g_error_free(error);
      return;
    }
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      g_spawn_close_pid(pid_);
    }
  }
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

// A stand-in file manager on the bus: it owns the file manager's name and
// records the items it was asked to show.
class StandInFileManager {
 public:
  explicit StandInFileManager(const std::string& address) {
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~StandInFileManager() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  std::vector<std::string> Shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                     GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<StandInFileManager*>(self_ptr);
    if (std::string(method) == "ShowItems") {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &iter, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lock(self->mu_);
      while (g_variant_iter_next(iter, "&s", &uri)) self->shown_.push_back(uri);
      g_variant_iter_free(iter);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void Run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    loop_ = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;              // guarded by mu_
  std::vector<std::string> shown_;  // guarded by mu_
};

TEST(Reveal, AsksTheFileManagerToShowTheItem) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  StandInFileManager manager(bus.address());
  TempDir dir;
  const std::string file = dir / "update 1.0.bin";
  std::ofstream(file) << "x";

  auto st = RevealInFileManager(file, {bus.address()});
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(manager.Shown(), std::vector<std::string>{"file://" + dir.path() + "/update%201.0.bin"});
}

TEST(Reveal, OpensTheFolderWhenNoFileManagerAnswers) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  TempDir dir;
  // A stand-in folder opener that writes down what it was given.
  fs::create_directories(dir / "bin");
  const std::string opener = dir / "bin/xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << dir.path() << "/opened.tmp\"\nmv \"" << dir.path()
                        << "/opened.tmp\" \"" << dir.path() << "/opened\"\n";
  fs::permissions(opener, fs::perms(0755));
  const std::string path = std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", (dir / "bin:" + path).c_str(), 1);
  fs::create_directories(dir / "downloads");
  const std::string file = dir / "downloads/setup.bin";
  std::ofstream(file) << "x";

  auto st = RevealInFileManager(file, {bus.address()});
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // The opener runs on its own; wait for what it writes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(dir / "opened") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ReadFile(dir / "opened"), dir / "downloads");
}

TEST(Reveal, RefusesAnEmptyPath) {
  auto st = RevealInFileManager("");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "reveal: empty path");
}

}  // namespace
}  // namespace quillnest::desktop::native
