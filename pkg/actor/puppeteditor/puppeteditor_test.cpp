#include "pkg/actor/puppeteditor/puppeteditor.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

// Requests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::puppeteditor {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;

constexpr std::string_view kID = "00112233445566778899aabbccddeef1";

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

// The editor alone under a root, on files in `dir`.
class Harness {
 public:
  explicit Harness(const fs::path& dir) {
    Options options;
    options.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir.string(), .Prefix = "puppeteditor"};
    auto root = wendrel::app::WithRootActor([options] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [options](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props props([options] { return std::make_shared<Actor>(options); });
        props = props.WithID(*wendrel::id::Parse(kID));
        if (auto made = ctx->Spawn(props, "puppeteditor"); !made) return zb::Fail(made.error());
        return {};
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

TEST(PuppetEditor, FreshEditorSeedsOneInitRevision) {
  TempDir dir;
  Harness h(dir.path);
  auto snap = h.Call<domain::PuppetDocumentSnapshotResp>(kCallSnapshot, domain::PuppetDocumentSnapshotReq{});
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(snap->Snapshot.RevisionCount, 1);
  EXPECT_EQ(snap->Snapshot.Document.Name, "Untitled");
  auto log = h.Call<domain::PuppetRevisionLogResp>(kCallRevisionLog, domain::PuppetRevisionLogReq{});
  ASSERT_TRUE(log);
  ASSERT_EQ(log->Revisions.size(), 1u);
  EXPECT_EQ(log->Revisions[0].CommandKind, "init");
  EXPECT_EQ(log->Revisions[0].Author, "system");
}

TEST(PuppetEditor, RenameUndoRedoSurviveARestart) {
  TempDir dir;
  std::string root_guid, head;
  {
    Harness h(dir.path);
    root_guid = h.Doc().Root.Guid;
    auto renamed = h.Rename(root_guid, "Body");
    ASSERT_TRUE(renamed.Applied) << renamed.Detail;
    EXPECT_EQ(renamed.Revision.Author, "alice");
    head = renamed.Revision.ID;
    auto undo = h.Call<domain::PuppetDocumentRevertToResp>(kCallRevertTo,
                                                           domain::PuppetDocumentRevertToReq{renamed.Revision.ParentRevisionID});
    ASSERT_TRUE(undo) << undo.error().Text();
    EXPECT_EQ(undo->Document.Root.Name, "Root");
    EXPECT_EQ(undo->Revision.CommandKind, "revert_to");
    EXPECT_EQ(h.Doc().Root.Name, "Root");
    auto refused = h.Rename("", "x");
    EXPECT_FALSE(refused.Applied);
    EXPECT_EQ(refused.Detail, "puppet.edit: TargetGuid must not be empty");
  }
  Harness again(dir.path);
  EXPECT_EQ(again.Doc().Root.Guid, root_guid);
  auto redo = again.Call<domain::PuppetDocumentRevertToResp>(kCallRevertTo, domain::PuppetDocumentRevertToReq{head});
  ASSERT_TRUE(redo) << redo.error().Text();
  EXPECT_EQ(redo->Revision.Sequence, 3);
  EXPECT_EQ(again.Doc().Root.Name, "Body");
  auto two = again.Call<domain::PuppetRevisionLogResp>(kCallRevisionLog, domain::PuppetRevisionLogReq{.Limit = 2});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->Revisions.size(), 2u);
  EXPECT_EQ(two->Revisions[1].Sequence, 3);
}

TEST(PuppetEditor, ViewersAndRolelessCallersMayNotChangeThePuppet) {
  TempDir dir;
  Harness h(dir.path);
  const std::string root = h.Doc().Root.Guid;
  const domain::PuppetEditReq rename{{.Kind = "set_node_name", .TargetGuid = root, .Params = {{"name", "X"}}}};
  const std::string head = h.Call<domain::PuppetRevisionLogResp>(kCallRevisionLog, domain::PuppetRevisionLogReq{})->Revisions[0].ID;
  for (const std::string role : {"viewer", "", "admin.viewer", "Admin"}) {
    auto edit = h.Call<domain::PuppetEditResp>(kCallEdit, rename, "eve", role);
    ASSERT_FALSE(edit) << role;
    EXPECT_NE(edit.error().Text().find("forbidden"), std::string::npos) << edit.error().Text();
    auto revert = h.Call<domain::PuppetDocumentRevertToResp>(kCallRevertTo, domain::PuppetDocumentRevertToReq{head}, "eve", role);
    ASSERT_FALSE(revert) << role;
    EXPECT_NE(revert.error().Text().find("forbidden"), std::string::npos) << revert.error().Text();
  }
  EXPECT_EQ(h.Doc().Root.Name, "Root");
  auto log = h.Call<domain::PuppetRevisionLogResp>(kCallRevisionLog, domain::PuppetRevisionLogReq{}, "eve", "viewer");
  ASSERT_TRUE(log) << log.error().Text();
  EXPECT_EQ(log->Revisions.size(), 1u);
  for (const std::string role : {"developer", "operator", "agent"}) {
    auto edit = h.Call<domain::PuppetEditResp>(kCallEdit, rename, "bob", role);
    ASSERT_TRUE(edit) << role << ": " << edit.error().Text();
    EXPECT_TRUE(edit->Applied) << role;
  }
}

TEST(PuppetEditor, UnreadableStateIsKeptAsideBeforeSeeding) {
  TempDir dir;
  const fs::path folder = dir.path / "puppeteditor";
  fs::create_directories(folder);
  const fs::path stored = folder / (std::string(kID) + ".json");
  { std::ofstream(stored) << "{not json"; }
  {
    Harness h(dir.path);
    EXPECT_EQ(h.Doc().Name, "Untitled");
  }
  bool kept = false;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path() != stored) {
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      kept = text == "{not json";
    }
  }
  EXPECT_TRUE(kept);
  std::ifstream in(stored);
  std::string now((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(now.find("\"Untitled\""), std::string::npos);
}

TEST(PuppetEditor, CaptureRefusesRasterAndDrawsTheTree) {
  TempDir dir;
  Harness h(dir.path);
  auto png = h.Call<domain::PuppetViewportCaptureResp>(kCallCapture, domain::PuppetViewportCaptureReq{.Format = "png"});
  ASSERT_FALSE(png);
  EXPECT_TRUE(png.error().Text().starts_with("puppet.viewport.capture: raster format \"png\" unavailable"));
  auto svg = h.Call<domain::PuppetViewportCaptureResp>(kCallCapture, domain::PuppetViewportCaptureReq{.Width = 10});
  ASSERT_TRUE(svg) << svg.error().Text();
  EXPECT_EQ(svg->Width, 64);
  EXPECT_EQ(svg->Height, 600);
  EXPECT_EQ(svg->MimeType, "image/svg+xml");
  const std::string prefix = "data:image/svg+xml;base64,";
  ASSERT_TRUE(svg->Uri.starts_with(prefix));
  auto text = zb::Base64Decode(std::string_view(svg->Uri).substr(prefix.size()));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("z=0 Root [group]</text>"), std::string::npos);
}

}  // namespace
}  // namespace quillnest::puppeteditor
