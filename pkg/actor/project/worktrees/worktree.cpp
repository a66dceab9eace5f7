// The worktree cache: manifests, the legacy migration, loading, and the
// reconciliation with git at start.
#include "pkg/actor/project/worktrees/worktree.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>

#include <fmt/format.h>

#include "pkg/git/gitops.h"
#include "pkg/git/gowork.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/core/errors.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/encoding.h"
#include "pkg/persist/fs_persist.h"
#include "zarvo/base/text.h"
#include "zarvo/identity/uuid.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace fs = std::filesystem;

ZARVO_RECORD_DEFINE(WorktreeManifest, "project", ZARVO_FIELD(ID, "ID", R"(json:"ID")"),
                    ZARVO_FIELD(Name, "Name", R"(json:"Name")"), ZARVO_FIELD(Path, "Path", R"(json:"Path")"),
                    ZARVO_FIELD(Branch, "Branch", R"(json:"Branch")"),
                    ZARVO_FIELD(BaseRef, "BaseRef", R"(json:"BaseRef")"),
                    ZARVO_FIELD(Status, "Status", R"(json:"Status")"),
                    ZARVO_FIELD(CreatedAt, "CreatedAt", R"(json:"CreatedAt")"),
                    ZARVO_FIELD(LastUsedAt, "LastUsedAt", R"(json:"LastUsedAt")"),
                    ZARVO_FIELD(ParentWorktreeID, "ParentWorktreeID", R"(json:"ParentWorktreeID,omitempty")"),
                    ZARVO_FIELD(WorkflowMapID, "WorkflowMapID", R"(json:"WorkflowMapID,omitempty")"),
                    ZARVO_FIELD(Agents, "Agents", R"(json:"agents,omitempty")"));

// The legacy state file's envelope form.
struct LegacyWorktreesEnvelope {
  std::vector<domain::ProjectWorktree> Worktrees;
  std::map<std::string, std::string> AgentWorktreeBindings;
  std::map<std::string, std::string> AgentParents;
};
ZARVO_RECORD_DECLARE(LegacyWorktreesEnvelope);

namespace {

constexpr std::string_view kManifestsDir = "manifests";
constexpr std::string_view kWorktreeDir = "worktree";
constexpr std::string_view kLegacyStateFile = "worktrees-state.json";

WorktreeManifest ToManifest(const domain::ProjectWorktree& w, std::map<std::string, std::string> agents) {
  return WorktreeManifest{w.ID,
                          w.Name,
                          w.Path,
                          w.Branch,
                          w.BaseRef,
                          w.Status,
                          w.CreatedAt,
                          w.LastUsedAt,
                          w.ParentWorktreeID,
                          w.WorkflowMapID,
                          std::move(agents)};
}

domain::ProjectWorktree FromManifest(const WorktreeManifest& m) {
  return domain::ProjectWorktree{m.ID,     m.Name,      m.Path,       m.Branch,           m.BaseRef,
                                 m.Status, m.CreatedAt, m.LastUsedAt, m.ParentWorktreeID, m.WorkflowMapID};
}

}  // namespace

ZARVO_RECORD_DEFINE(LegacyWorktreesEnvelope, "project", ZARVO_FIELD(Worktrees, "Worktrees", R"(json:"worktrees")"),
                    ZARVO_FIELD(AgentWorktreeBindings, "AgentWorktreeBindings", R"(json:"agentWorktreeBindings")"),
                    ZARVO_FIELD(AgentParents, "AgentParents", R"(json:"agentParents")"));

std::string WorktreeTime(const zb::Time& t) {
  const std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm local{};
  ::localtime_r(&secs, &local);
  return t.In(static_cast<std::int32_t>(local.tm_gmtoff)).FormatRFC3339Nano();
}

std::string NewWorktreeID() { return zarvo::identity::NewUUID(); }

WorktreeRegistry::WorktreeRegistry(std::string actor_data_dir) : actor_data_dir_(std::move(actor_data_dir)) {}

wc::Clock& WorktreeRegistry::Clock() const { return owner_.clock ? *owner_.clock : wc::RealClock(); }

WorktreeRegistry::~WorktreeRegistry() = default;

void WorktreeRegistry::Attach(const WorktreeOwner& owner) {
  owner_ = owner;
  store_ = std::make_shared<persist::FSPersist>(ManifestStoreBase());
}

std::string WorktreeRegistry::WorktreesStateDir() const {
  return (fs::path(actor_data_dir_) / "project" / owner_.project_id).string();
}
std::string WorktreeRegistry::WorktreeBaseDir() const {
  return (fs::path(WorktreesStateDir()) / std::string(kWorktreeDir)).string();
}
std::string WorktreeRegistry::ManifestStoreBase() const {
  return (fs::path(WorktreesStateDir()) / std::string(kManifestsDir)).string();
}

persist::FSPersist& WorktreeRegistry::Store() { return *store_; }

zb::Status WorktreeRegistry::PersistManifest(WorktreeTables& t, std::string_view id) {
  WorktreeManifest m;
  {
    std::shared_lock a(t.worktree_parent_mu);
    auto it = t.worktrees.find(std::string(id));
    if (it == t.worktrees.end()) {
      a.unlock();
      return DeleteWorktreeState(id);
    }
    std::map<std::string, std::string> agents;
    std::shared_lock b(t.binding_mu);
    for (const auto& [agent, wt] : t.agent_worktree) {
      if (wt != id) continue;
      auto p = t.agent_parent.find(agent);
      agents[agent] = p == t.agent_parent.end() ? std::string() : p->second;
    }
    m = ToManifest(it->second, std::move(agents));
  }
  return Store().Save(id, m);
}

zb::Status WorktreeRegistry::PersistManifests(WorktreeTables& t, const std::vector<std::string>& ids) {
  std::string joined;
  std::optional<zb::Error> first;
  for (const std::string& id : ids) {
    if (zb::Status st = PersistManifest(t, id); !st) {
      if (!first) first = st.error();
      if (!joined.empty()) joined += "\n";
      joined += st.error().Text();
    }
  }
  if (!first) return {};
  return zb::Fail(zb::Error::Wrap(joined, *first));
}

zb::Status WorktreeRegistry::PersistAll(WorktreeTables& t) {
  std::vector<std::string> ids;
  {
    std::shared_lock lk(t.worktree_parent_mu);
    for (const auto& [id, w] : t.worktrees) ids.push_back(id);
  }
  return PersistManifests(t, ids);
}

zb::Status WorktreeRegistry::DeleteWorktreeManifest(std::string_view id) { return Store().Delete(id); }

zb::Status WorktreeRegistry::DeleteWorktreeState(std::string_view id) {
  if (zb::Status st = DeleteWorktreeManifest(id); !st) return st;
  if (owner_.clear_protected) return owner_.clear_protected(id);
  return {};
}

zb::Status WorktreeRegistry::MigrateLegacyWorktreesState() {
  const fs::path file = fs::path(WorktreesStateDir()) / std::string(kLegacyStateFile);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(file, ec) && !ec) return {};
    return zb::Fail(zb::Errorf("project: read legacy worktrees state: open {}: cannot read", file.string()));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  const std::size_t lead = data.find_first_not_of(" \t\r\n");
  std::vector<domain::ProjectWorktree> records;
  std::map<std::string, std::map<std::string, std::string>> agents_of;
  if (lead != std::string::npos && data[lead] == '[') {
    if (zb::Status st = persist::Decode(data, zarvo::transport::ValueRef::Of(records)); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "project: unmarshal legacy worktrees array: {}", st.error().Text()));
    }
  } else {
    LegacyWorktreesEnvelope env;
    if (zb::Status st = persist::Decode(data, zarvo::transport::ValueRef::Of(env)); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "project: unmarshal legacy worktrees envelope: {}", st.error().Text()));
    }
    records = std::move(env.Worktrees);
    for (const auto& [agent, wt] : env.AgentWorktreeBindings) {
      if (wt.empty()) continue;
      auto p = env.AgentParents.find(agent);
      agents_of[wt][agent] = p == env.AgentParents.end() ? std::string() : p->second;
    }
  }
  for (const domain::ProjectWorktree& w : records) {
    if (w.ID.empty()) continue;
    auto a = agents_of.find(w.ID);
    const WorktreeManifest m = ToManifest(w, a == agents_of.end() ? std::map<std::string, std::string>{} : a->second);
    if (zb::Status st = Store().Save(w.ID, m); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "project: migrate legacy worktree {}: {}", w.ID, st.error().Text()));
    }
  }
  std::error_code ec;
  if (!fs::remove(file, ec) && ec) return zb::Fail(zb::Errorf("remove {}: {}", file.string(), ec.message()));
  return {};
}

zb::Status WorktreeRegistry::Load(WorktreeTables& t) {
  (void)MigrateLegacyWorktreesState();  // a failed migration is tried again at the next start
  zb::Result<std::vector<std::string>> names = Store().List("");
  if (!names) return zb::Fail(zb::Wrapf(names.error(), "project: list manifests: {}", names.error().Text()));
  std::map<std::string, domain::ProjectWorktree> registry;
  std::map<std::string, std::string> bindings, parents;
  for (const std::string& name : *names) {
    if (name.empty()) continue;
    // A manifest that cannot be read stays as it is: loading without it
    // would let the next reconcile adopt its worktree afresh over it.
    WorktreeManifest m;
    persist::document::Document doc(std::string(kTypeName), store_, name);
    if (doc.Load(persist::ValueRef::Of(m), {}) == persist::document::Outcome::kUnreadable) {
      return zb::Fail(*doc.Unreadable());
    }
    if (m.ID.empty()) m.ID = name;
    for (const auto& [agent, parent] : m.Agents) {
      bindings[agent] = m.ID;
      if (!parent.empty()) parents[agent] = parent;
    }
    registry[m.ID] = FromManifest(m);
  }
  std::unique_lock a(t.worktree_parent_mu);
  std::unique_lock b(t.binding_mu);
  t.worktrees = std::move(registry);
  t.agent_worktree = std::move(bindings);
  t.agent_parent = std::move(parents);
  return {};
}

zb::Result<bool> WorktreeRegistry::Reconcile(const std::string& root, WorktreeTables& t) {
  std::size_t count = 0;
  {
    std::shared_lock lk(t.worktree_parent_mu);
    count = t.worktrees.size();
  }
  if (count == 0) return ReverseDiscoverWorktrees(root, t);
  zb::Result<std::vector<git::WorktreeEntry>> listed = git::GitWorktreeList(root, Clock());
  if (!listed) return zb::Fail(zb::Wrapf(listed.error(), "project: reconcile worktrees: {}", listed.error().Text()));
  std::set<std::string> paths;
  for (const git::WorktreeEntry& e : *listed) paths.insert(git::CleanPath(e.Path));
  bool changed = false;
  {
    std::unique_lock lk(t.worktree_parent_mu);
    for (auto& [id, w] : t.worktrees) {
      if (w.Status == kWorktreeDiscarded || w.Status == kWorktreeResidual) continue;
      std::error_code ec;
      if (!paths.contains(git::CleanPath(w.Path)) || !fs::exists(w.Path, ec)) {
        w.Status = std::string(kWorktreeStale);
        changed = true;
      }
    }
  }
  zb::Result<bool> adopted = ReverseDiscoverWorktrees(root, t);
  if (!adopted) {
    return zb::Fail(
        zb::Wrapf(adopted.error(), "project: reconcile worktrees: reverse discovery: {}", adopted.error().Text()));
  }
  return changed || *adopted;
}

zb::Result<bool> WorktreeRegistry::ReverseDiscoverWorktrees(const std::string& root, WorktreeTables& t) {
  zb::Result<std::vector<git::WorktreeEntry>> listed = git::GitWorktreeList(root, Clock());
  if (!listed) return false;  // adoption is skipped silently
  const std::string main_dir = git::CleanPath(root);
  bool adopted = false;
  std::unique_lock lk(t.worktree_parent_mu);
  std::set<std::string> known;
  for (const auto& [id, w] : t.worktrees) known.insert(git::CleanPath(w.Path));
  for (const git::WorktreeEntry& e : *listed) {
    const std::string clean = git::CleanPath(e.Path);
    if (known.contains(clean) || clean == main_dir) continue;
    const std::string now = WorktreeTime(Clock().Now());
    domain::ProjectWorktree w;
    w.ID = NewWorktreeID();
    w.Name = fs::path(clean).filename().string();
    w.Path = e.Path;
    w.Branch = e.Branch;
    w.BaseRef = e.HEAD;
    w.Status = std::string(kWorktreeStale);
    w.CreatedAt = now;
    w.LastUsedAt = now;
    known.insert(clean);
    t.worktrees[w.ID] = std::move(w);
    adopted = true;
  }
  return adopted;
}

zb::Result<domain::ProjectWorktree> WorktreeRegistry::Create(const std::string& root, WorktreeTables& t,
                                                             const std::string& name, const std::string& base_ref,
                                                             const std::string& parent_id, const std::string& map_id) {
  if (name.empty()) return zb::Fail(zb::Error("project.worktree.create: Name required"));
  auto fail = [](const zb::Error& e) { return zb::Fail(zb::Wrapf(e, "project.worktree.create: {}", e.Text())); };
  // A base ref is a revision only: git must never read it as an option.
  if (base_ref.starts_with('-')) {
    return zb::Fail(zb::Errorf("project.worktree.create: base ref {} may not begin with \"-\"", zb::Quote(base_ref)));
  }
  {
    std::shared_lock lk(t.worktree_parent_mu);
    for (const auto& [id, w] : t.worktrees) {
      if (w.Branch == name && w.Status != kWorktreeDiscarded) {
        return zb::Fail(zb::Errorf("project.worktree.create: branch {} already exists (worktree {})", zb::Quote(name),
                                   zb::Quote(id)));
      }
    }
  }
  const std::string id = NewWorktreeID();
  const std::string folder = (fs::path(WorktreeBaseDir()) / id).string();
  std::string start = base_ref;
  if (start.empty() && !parent_id.empty()) {
    std::string parent_path;
    {
      std::shared_lock lk(t.worktree_parent_mu);
      auto it = t.worktrees.find(parent_id);
      if (it == t.worktrees.end()) {
        return zb::Fail(zb::Errorf("project.worktree.create: parent worktree {} not found", zb::Quote(parent_id)));
      }
      parent_path = it->second.Path;
    }
    zb::Result<std::string> head = git::GitRevParseHead(parent_path, Clock());
    if (!head) {
      return zb::Fail(
          zb::Wrapf(head.error(), "project.worktree.create: resolve parent branch HEAD: {}", head.error().Text()));
    }
    start = *head;
  }
  if (start.empty()) start = "HEAD";
  std::error_code ec;
  fs::create_directories(WorktreeBaseDir(), ec);
  if (ec) return zb::Fail(zb::Errorf("project.worktree.create: mkdir worktree base dir: {}", ec.message()));
  if (zb::Status st = git::GitWorktreeAdd(root, name, folder, start, Clock()); !st) return fail(st.error());
  auto undo = [&] {
    (void)git::GitWorktreeRemove(root, folder, WorktreeBaseDir(), Clock());
    git::DeleteWorktreeBranchRef(root, name, Clock());
  };
  if (zb::Status st = git::DetectSymlinkInWalk(folder); !st) {
    undo();
    return zb::Fail(zb::Wrapf(st.error(), "project.worktree.create: worktree contains symlinks or junctions: {}",
                              st.error().Text()));
  }
  (void)git::GenerateWorktreeGoWork(root, folder);
  const std::string now = WorktreeTime(Clock().Now());
  domain::ProjectWorktree w{id, name, folder, name, start, std::string(kWorktreeActive), now, now, parent_id, map_id};
  {
    std::unique_lock lk(t.worktree_parent_mu);
    t.worktrees[id] = w;
  }
  if (zb::Status st = PersistManifest(t, id); !st) {
    undo();
    {
      std::unique_lock lk(t.worktree_parent_mu);
      t.worktrees.erase(id);
    }
    (void)DeleteWorktreeState(id);
    return fail(st.error());
  }
  return w;
}

zb::Status WorktreeRegistry::Discard(const std::string& root, WorktreeTables& t, const std::string& id, bool force) {
  auto fail = [](const zb::Error& e) { return zb::Fail(zb::Wrapf(e, "project.worktree.discard: {}", e.Text())); };
  domain::ProjectWorktree w;
  {
    std::shared_lock lk(t.worktree_parent_mu);
    auto it = t.worktrees.find(id);
    if (it == t.worktrees.end()) {
      return zb::Fail(zb::Errorf("project.worktree.discard: worktree {} not found", zb::Quote(id)));
    }
    w = it->second;
  }
  if (!force) {
    zb::Result<bool> dirty = git::GitWorktreeHasUncommitted(w.Path, Clock());
    if (!dirty) return fail(dirty.error());
    if (*dirty) {
      return zb::Fail(zb::Error("project.worktree.discard: worktree has uncommitted changes, requires Force=true"));
    }
  }
  if (zb::Status st = git::GitWorktreeRemove(root, w.Path, WorktreeBaseDir(), Clock()); !st) return fail(st.error());
  git::DeleteWorktreeBranchRef(root, w.Branch, Clock());
  {
    std::unique_lock a(t.worktree_parent_mu);
    std::unique_lock b(t.binding_mu);
    t.worktrees.erase(id);
    std::erase_if(t.agent_worktree, [&](const auto& kv) { return kv.second == id; });
  }
  if (zb::Status st = DeleteWorktreeState(id); !st) return fail(st.error());
  return {};
}

}  // namespace quillnest::project
