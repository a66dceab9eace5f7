// A booted puppet editor for the actor's tests: the editor under a root,
// optionally beside a workspace whose project list names real folders.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/puppeteditor/puppeteditor.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/booted_services.h"
#include "wendrel/app/testing/test_actors.h"

// Test requests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::puppeteditor::testing {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;

inline constexpr std::string_view kID = "00112233445566778899aabbccddeef1";

// A fresh folder, removed afterwards, by its path.
struct TempDir {
  persist::testing::TempDir dir;
  const fs::path path = dir.path();
};

// The editor under a root, on files in `dir`, beside a workspace whose
// project list names `roots` (none: no workspace service at all).
class Harness {
 public:
  explicit Harness(const fs::path& dir, std::optional<std::vector<std::string>> roots = std::nullopt) {
    Options options;
    options.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = "puppeteditor"};
    // The editor reads the project list as it starts, so with a workspace
    // it is spawned once the workspace has exposed its service.
    auto spawn_editor = [options](const wa::ContextPtr& ctx) -> zb::Status {
      wa::Props props([options] { return std::make_shared<Actor>(options); });
      props = props.WithID(*wendrel::id::Parse(kID));
      if (auto made = ctx->Spawn(props, "puppeteditor"); !made) return zb::Fail(made.error());
      return {};
    };
    wt::BootSetup setup;
    if (roots) {
      setup.services.push_back({"workspace", [roots, spawn_editor] { return Workspace(*roots, spawn_editor); }});
    } else {
      setup.then = spawn_editor;
    }
    booted_ = std::make_unique<wt::BootedServices>(std::move(setup));
    service_ = booted_->Lookup(kServiceName);
    EXPECT_TRUE(service_ != nullptr);
  }
  ~Harness() { Stop(); }
  void Stop() {
    if (booted_) booted_->Stop();
    booted_.reset();
  }
  // A call as the given role and subject.
  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload, std::string_view subject = "alice",
                     std::string_view role = "admin") {
    zb::Result<zs::Any> v = booted_->Call(service_, call_id, payload, role, subject);
    if (!v) return zb::Fail(v.error());
    return wt::As<T>(*v);
  }
  domain::PuppetDocument Doc() {
    auto r = Call<domain::PuppetDocumentSnapshotResp>(kCallSnapshot, domain::PuppetDocumentSnapshotReq{});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Snapshot.Document : domain::PuppetDocument{};
  }
  domain::PuppetEditResp Rename(const std::string& guid, const std::string& name) {
    domain::PuppetEditCommand cmd{.Kind = "set_node_name", .TargetGuid = guid, .Params = {{"name", name}}};
    auto r = Call<domain::PuppetEditResp>(kCallEdit, domain::PuppetEditReq{cmd});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : domain::PuppetEditResp{};
  }

 private:
  // A workspace listing a project per folder of `roots`, named by its last
  // part, which starts the editor under it once it serves.
  static wa::ActorPtr Workspace(std::vector<std::string> roots, std::function<zb::Status(const wa::ContextPtr&)> then) {
    auto ws = std::make_shared<wt::ScriptedActor>("workspace", std::make_shared<wt::Journal>());
    ws->on_start = [roots, then](const wa::ContextPtr& c) -> zb::Status {
      wt::MustRegister(c, "workspace.list_project",
                       [roots](const wa::PureContextPtr&) -> zb::Result<domain::ProjectRefListResp> {
                         domain::ProjectRefListResp out;
                         for (const std::string& r : roots) {
                           domain::ProjectRef p;
                           p.Name = fs::path(r).filename().string();
                           p.Path = r;
                           out.Items.push_back(p);
                         }
                         return out;
                       });
      if (zb::Status st = c->RegisterDomain("workspace").Expose(); !st) return st;
      return then(c);
    };
    return ws;
  }

  std::unique_ptr<wt::BootedServices> booted_;
  wa::RefPtr service_;
};

}  // namespace quillnest::puppeteditor::testing
