// What the image and video call tests share: a planner that answers call ids
// from a table and records what it is sent, a context over it with a parent
// a test may set, and a call host wired to a fake clock, aggregator pools by
// name and a real temporary project root.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/agent_image.h"
#include "pkg/actor/agent/session/session_fixture.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/actor/forwarding_context.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::agent::testing {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// The first bytes of a PNG file: enough for the type to be sniffed.
inline const std::string kPNGBytes = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

// Answers each call id from a function of its payload; other calls fail.
class TablePlanner final : public wa::Planner {
 public:
  using Answer = std::function<zb::Result<zs::Any>(const zs::Any&)>;
  wa::ValuePromise Call(const wc::ContextPtr&, const wa::RefPtr&, std::string_view call_id,
                        const zs::Any& payload) override {
    Answer answer;
    {
      std::lock_guard lock(mu);
      calls.emplace_back(std::string(call_id), payload);
      if (auto it = answers.find(std::string(call_id)); it != answers.end()) answer = it->second;
    }
    zb::Result<zs::Any> r = answer ? answer(payload) : zb::Fail(std::string("no such call"));
    return wa::ValuePromise([r](auto resolve, auto reject) {
      if (r) return resolve(*r);
      reject(r.error());
    });
  }
  zb::Result<wa::NodePtr> Plan(const wa::RefPtr&, std::string_view, const zs::Any&,
                               const std::vector<wendrel::plan::Option>&) override {
    return zb::Fail(std::string("no plans"));
  }
  wa::ValuePromise Stream(const wc::ContextPtr&, const wa::RefPtr&, std::string_view, const zs::Any&,
                          wa::ChunkFunc) override {
    return wa::ValuePromise([](auto, auto reject) { reject(zb::Error("no streams")); });
  }
  // The payloads of type `T` sent to `call_id`, in order.
  template <typename T>
  std::vector<T> Sent(std::string_view call_id) {
    std::lock_guard lock(mu);
    std::vector<T> out;
    for (const auto& [id, p] : calls) {
      if (const T* v = p.template Get<T>(); v && id == call_id) out.push_back(*v);
    }
    return out;
  }
  // Answers `call_id` with `reply` whatever it is sent.
  void Reply(std::string_view call_id, zs::Any reply) {
    std::lock_guard lock(mu);
    answers[std::string(call_id)] = [reply](const zs::Any&) { return zb::Result<zs::Any>(reply); };
  }
  std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<std::pair<std::string, zs::Any>> calls;
};

// A context with a planner and, when set, a parent project.
class MediaContext final : public wa::ForwardingContext {
 public:
  MediaContext(std::shared_ptr<session::testing::RecordingContext> inner, wa::PlannerPtr planner)
      : ForwardingContext(std::move(inner)), planner_(std::move(planner)) {}
  wa::PlannerPtr Planner() override { return planner_; }
  wa::RefPtr Parent() override { return parent; }
  wa::RefPtr parent;

 private:
  wa::PlannerPtr planner_;
};

// A call host over the context above; the media service and the "system"
// pool are recording references, local images are read from the root and
// up to 64 bytes. The test sets the host's generator.
template <class Host>
struct MediaFixture {
  MediaFixture() {
    rec->services[std::string(kMediaService)] = std::make_shared<session::testing::RecordingRef>();
    ctx = std::make_shared<MediaContext>(rec, planner);
    host.ctx = ctx;
    host.clock = clock;
    host.aggregator = [this](std::string_view pool) -> wa::RefPtr {
      return pools.contains(std::string(pool)) ? pools[std::string(pool)] : nullptr;
    };
    host.project_root = [this] { return Root(); };
    host.local_rules = [this] { return LocalImageRules{{Root()}, 64}; };
    pools["system"] = std::make_shared<session::testing::RecordingRef>();
  }
  // The host's callbacks hold this fixture.
  MediaFixture(const MediaFixture&) = delete;
  MediaFixture& operator=(const MediaFixture&) = delete;

  std::string Root() const { return std::filesystem::path(root.path()).string(); }
  // Writes `bytes` to `name` under the root; the file's path.
  std::string Write(std::string name, std::string bytes) const {
    const std::filesystem::path p = std::filesystem::path(root.path()) / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  persist::testing::TempDir root;
  std::shared_ptr<session::testing::RecordingContext> rec = std::make_shared<session::testing::RecordingContext>();
  std::shared_ptr<TablePlanner> planner = std::make_shared<TablePlanner>();
  std::shared_ptr<MediaContext> ctx;
  std::shared_ptr<wc::testing::FakeClock> clock = std::make_shared<wc::testing::FakeClock>();
  std::map<std::string, wa::RefPtr> pools;
  Host host;
};

}  // namespace quillnest::agent::testing
