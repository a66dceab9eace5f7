// A running voice actor for the speech tests: a container whose root
// spawns it under a fixed id on a plain-file store in the test's folder,
// with every log line kept for inspection.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/voice/voice.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/options.h"
#include "wendrel/app/testing/booted_services.h"

namespace quillnest::voice::testing {

// Fixed so that a test can tell beforehand which file the actor's state lands in; see Document().
inline constexpr std::string_view kActorID = "00112233445566778899aabbccddeeff";

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string, just like an empty file.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// A fresh folder, removed afterwards, by its path.
struct TempDir {
  persist::testing::TempDir dir;
  // Initialized from dir, so it must stay declared after it.
  const std::filesystem::path path = dir.path();
};

// Boots the services in the constructor and stops them in the destructor; a test talks to the
// actor through Call or Err and looks at its files through Document and Copies.
class Harness {
 public:
  explicit Harness(const std::filesystem::path& dir, net::Hosts hosts = {}) : dir_(dir) {
    Options options;
    options.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = "voice"};
    options.key_file = (dir / "voice.key").string();
    options.copies_dir = dir / "copies";
    options.hosts = std::move(hosts);
    namespace wt = wendrel::app::testing;
    namespace wa = wendrel::actor;
    wt::BootSetup setup;
    // The factory holds its own copy of options, because the constructor's local is gone once
    // booting is done.
    setup.services.push_back({.name = "voice",
                              .make = [options] { return std::make_shared<Actor>(options); },
                              .id = std::string(kActorID),
                              .planner = false});
    // The hook shares ownership of the log instead of capturing this, so a line logged late still
    // finds the log alive.
    auto log = log_;
    setup.options.push_back(wendrel::app::WithLogHook(
        [log](std::string_view, std::string_view message, std::string_view, const wa::LogFields&) {
          std::lock_guard lk(log->mu);
          log->messages.emplace_back(message);
        }));
    booted_ = std::make_unique<wt::BootedServices>(std::move(setup));
    service_ = booted_->Lookup(kServiceName);
    EXPECT_TRUE(service_ != nullptr);
  }
  ~Harness() { Stop(); }
  // Can be called early, to look at the files after shutdown; the destructor's second call then
  // finds booted_ null and does nothing. Call and Err need booted_, so they must not follow it.
  void Stop() {
    if (booted_) booted_->Stop();
    booted_.reset();
  }

  template <class T>
  zarvo::base::Result<T> Call(std::string_view call_id, const zarvo::schema::Any& payload,
                              std::string_view role = "admin") {
    zarvo::base::Result<zarvo::schema::Any> v = booted_->Call(service_, call_id, payload, role, "tester");
    if (!v) return zarvo::base::Fail(v.error());
    return wendrel::app::testing::As<T>(*v);
  }
  // Folds success into the string "ok", so one comparison covers both an expected refusal and an
  // expected success.
  std::string Err(std::string_view call_id, const zarvo::schema::Any& payload, std::string_view role = "admin") {
    auto r = Call<zarvo::schema::Any>(call_id, payload, role);
    return r ? "ok" : r.error().Text();
  }
  // Returns a copy made under the lock, so a test can walk it while the hook goes on appending.
  std::vector<std::string> Messages() const {
    std::lock_guard lk(log_->mu);
    return log_->messages;
  }
  // Mirrors the store settings of the constructor: data folder, then the prefix "voice", then the
  // actor's id. A change of Prefix there has to be made here too.
  std::filesystem::path Document() const { return dir_ / "voice" / (std::string(kActorID) + ".json"); }
  std::filesystem::path Copies() const { return dir_ / "copies"; }

 private:
  struct Log {
    std::mutex mu;
    std::vector<std::string> messages;  // guarded by mu
  };
  std::filesystem::path dir_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::unique_ptr<wendrel::app::testing::BootedServices> booted_;
  wendrel::actor::RefPtr service_;
};

}  // namespace quillnest::voice::testing
