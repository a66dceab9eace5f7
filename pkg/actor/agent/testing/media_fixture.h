// What the image and video call tests share: a context over a table planner
// with a parent a test may set, and a call host wired to a fake clock,
// aggregator pools by name and a real temporary project root.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/agent/media/image.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "pkg/actor/agent/testing/table_planner.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/actor/forwarding_context.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::agent::testing {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// The first bytes of a PNG file: enough for the type to be sniffed.
inline const std::string kPNGBytes = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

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
// up to 64 bytes, the conversation's steps are `steps`. The test sets the
// host's generator.
template <class Host>
struct MediaFixture {
  // The host reads the fixture's pools, root and steps.
  class FixtureHost final : public Host {
   public:
    explicit FixtureHost(MediaFixture& f) : f_(f) {}
    wa::RefPtr Aggregator(std::string_view pool) const override {
      auto it = f_.pools.find(std::string(pool));
      return it != f_.pools.end() ? it->second : nullptr;
    }
    std::string ProjectRoot() const override { return f_.Root(); }
    LocalImageRules LocalRules() const override { return LocalImageRules{{f_.Root()}, 64}; }
    std::optional<domain::Step> FindStep(std::string_view id) const override {
      for (const domain::Step& s : f_.steps) {
        if (s.ID == id) return s;
      }
      return std::nullopt;
    }

   private:
    MediaFixture& f_;
  };

  MediaFixture() {
    rec->services[std::string(kMediaService)] = std::make_shared<session::testing::RecordingRef>();
    ctx = std::make_shared<MediaContext>(rec, planner);
    host.ctx = ctx;
    host.clock = clock;
    pools["system"] = std::make_shared<session::testing::RecordingRef>();
  }
  // The host holds this fixture.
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
  std::vector<domain::Step> steps;
  FixtureHost host{*this};
};

}  // namespace quillnest::agent::testing
