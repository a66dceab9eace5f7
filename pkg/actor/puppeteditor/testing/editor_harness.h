// A booted puppet editor for the actor's tests: the editor under a root,
// optionally beside a workspace whose project list names real folders.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/puppeteditor/puppeteditor.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

// Test requests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::puppeteditor::testing {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;

inline constexpr std::string_view kID = "00112233445566778899aabbccddeef1";

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("qn-puppet-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
  static inline int counter = 0;
};

// The editor under a root, on files in `dir`, beside a workspace whose
// project list names `roots` (none: no workspace service at all).
class Harness {
 public:
  explicit Harness(const fs::path& dir, std::optional<std::vector<std::string>> roots = std::nullopt) {
    Options options;
    options.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = "puppeteditor"};
    auto root = wendrel::app::WithRootActor([options, roots] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      // The editor reads the project list as it starts, so it is spawned
      // once the workspace has exposed its service.
      auto spawn_editor = [options](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props props([options] { return std::make_shared<Actor>(options); });
        props = props.WithID(*wendrel::id::Parse(kID));
        if (auto made = ctx->Spawn(props, "puppeteditor"); !made) return zb::Fail(made.error());
        return {};
      };
      r->on_init = [roots, spawn_editor](const wa::ContextPtr& ctx) -> zb::Status {
        if (roots) {
          auto ws = std::make_shared<wt::ScriptedActor>("workspace", std::make_shared<wt::Journal>());
          ws->on_start = [roots, spawn_editor](const wa::ContextPtr& c) -> zb::Status {
            wt::MustRegister(c, "workspace.list_project", [roots](const wa::PureContextPtr&) -> zb::Result<domain::ProjectRefListResp> {
              domain::ProjectRefListResp out;
              for (const std::string& r : *roots) {
                domain::ProjectRef p;
                p.Name = fs::path(r).filename().string();
                p.Path = r;
                out.Items.push_back(p);
              }
              return out;
            });
            if (zb::Status st = c->RegisterDomain("workspace").Expose(); !st) return st;
            return spawn_editor(c);
          };
          if (auto made = ctx->Spawn(wa::Props([ws] { return ws; }), "workspace"); !made) return zb::Fail(made.error());
          return {};
        }
        return spawn_editor(ctx);
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    service_ = booted_->app->LookupService(kServiceName);
    EXPECT_TRUE(service_ != nullptr);
  }
  ~Harness() { Stop(); }
  void Stop() {
    if (booted_) (void)booted_->run->Stop();
    booted_.reset();
  }
  // A call as the given role and subject.
  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload, std::string_view subject = "alice",
                     std::string_view role = "admin") {
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), std::string(role)},
                                                    {std::string(wendrel::message::kHeaderCallerSubject), std::string(subject)}}};
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, service_, call_id, payload, headers)
                                ->Final(wendrel::concurrency::Background());
    if (!v) return zb::Fail(zb::Error(wt::WithoutHandlerErrorPrefix(v.error().Text())));
    return As<T>(*v);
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
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr service_;
};

}  // namespace quillnest::puppeteditor::testing
