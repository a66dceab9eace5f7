// A running voice actor for the speech tests: a container whose root
// spawns it under a fixed id on a plain-file store in the test's folder,
// with every log line kept for inspection.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/voice/voice.h"
#include "wendrel/app/options.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::voice::testing {

inline constexpr std::string_view kActorID = "00112233445566778899aabbccddeeff";

template <class T>
T As(const zarvo::schema::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json =
      v.Get<zarvo::schema::Bytes>() ? v.Get<zarvo::schema::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

struct TempDir {
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("qn-voice-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
  static inline int counter = 0;
};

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
    auto root = wendrel::app::WithRootActor([options] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [options](const wa::ContextPtr& ctx) -> zarvo::base::Status {
        wa::Props props([options] { return std::make_shared<Actor>(options); });
        props = props.WithID(*wendrel::id::Parse(kActorID));
        if (auto made = ctx->Spawn(props, "voice"); !made) return zarvo::base::Fail(made.error());
        return {};
      };
      return r;
    });
    auto log = log_;
    auto hook = wendrel::app::WithLogHook(
        [log](std::string_view, std::string_view message, std::string_view, const wa::LogFields&) {
          std::lock_guard lk(log->mu);
          log->messages.emplace_back(message);
        });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, hook});
    service_ = booted_->app->LookupService(kServiceName);
    EXPECT_TRUE(service_ != nullptr);
  }
  ~Harness() { Stop(); }
  void Stop() {
    if (booted_) (void)booted_->run->Stop();
    booted_.reset();
  }

  template <class T>
  zarvo::base::Result<T> Call(std::string_view call_id, const zarvo::schema::Any& payload,
                              std::string_view role = "admin") {
    std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), std::string(role)},
         {std::string(wendrel::message::kHeaderCallerSubject), "tester"}}};
    zarvo::base::Result<zarvo::schema::Any> v =
        booted_->app->InvokeAsCaller(nullptr, service_, call_id, payload, headers)
            ->Final(wendrel::concurrency::Background());
    if (!v) return zarvo::base::Fail(zarvo::base::Error(wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text())));
    return As<T>(*v);
  }
  std::string Err(std::string_view call_id, const zarvo::schema::Any& payload, std::string_view role = "admin") {
    auto r = Call<zarvo::schema::Any>(call_id, payload, role);
    return r ? "ok" : r.error().Text();
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lk(log_->mu);
    return log_->messages;
  }
  std::filesystem::path Document() const { return dir_ / "voice" / (std::string(kActorID) + ".json"); }
  std::filesystem::path Copies() const { return dir_ / "copies"; }

 private:
  struct Log {
    std::mutex mu;
    std::vector<std::string> messages;  // guarded by mu
  };
  std::filesystem::path dir_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  wendrel::actor::RefPtr service_;
};

}  // namespace quillnest::voice::testing
