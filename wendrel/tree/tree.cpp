/*
 * Keeps the actor tree as nodes owned by their parents' child maps and indexed by identifier, with
 * the published service names beside them, all behind one reader-writer lock. Queries take the
 * lock shared and copy out what they return; changes take it exclusively. Spawn enters a pending
 * node, builds without the lock, then locks again and makes the node live if the build succeeded
 * and both it and its parent are still the same nodes. Destroy and a failed Spawn share
 * DetachLocked, which unlinks a subtree at once and returns the references, so that termination
 * runs after the lock is released.
 */
#include "wendrel/tree/tree.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "wendrel/collections/set.h"

namespace wendrel::tree {

using actor::RefPtr;
using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::base::Status;

// Allocated once and never freed, so the references stay valid even while static objects are being
// destroyed.
const Error& kErrNameTaken = *new Error("wendrel/tree: name taken");
const Error& kErrWouldCycle = *new Error("wendrel/tree: would create cycle");
const Error& kErrTargetUnknown = *new Error("wendrel/tree: target unknown");
const Error& kErrParentUnknown = *new Error("wendrel/tree: parent unknown");

namespace {

const Error& kErrRootRequired = *new Error("wendrel/tree: Config.Root required");
const Error& kErrAllocatorRequired = *new Error("wendrel/tree: Config.Allocator required");
const Error& kErrIdlerRequired = *new Error("wendrel/tree: Config.Idler required");
const Error& kErrTerminatorRequired = *new Error("wendrel/tree: Config.Terminator required");
const Error& kErrNilRef = *new Error("wendrel/tree: allocator returned nil ref");

struct Node {
  Node(RefPtr self, Node* parent, std::string_view name, bool pending)
      : self(std::move(self)), parent(parent), name(name), pending(pending) {}

  RefPtr self;
  // Raw: a registered node's parent is always registered too, and a subtree
  // leaves the tree as a whole.
  Node* parent = nullptr;
  // The transparent comparator lets a string_view be looked up without building a std::string. The
  // key equals the child's own name, which DetachLocked relies on to find the entry.
  std::map<std::string, std::shared_ptr<Node>, std::less<>> children;  // by name, ascending
  std::string name;
  bool pending = false;
};

using NodePtr = std::shared_ptr<Node>;

// One error for all termination failures: a single failure is returned as
// it is; several are joined by line breaks, with the first kept as cause.
Status Join(const std::vector<Error>& errors) {
  if (errors.empty()) return {};
  if (errors.size() == 1) return Fail(errors.front());
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text.push_back('\n');
    text.append(e.Text());
  }
  return Fail(Error::Wrap(std::move(text), errors.front()));
}

class TreeImpl final : public Tree {
 public:
  explicit TreeImpl(Config config) : config_(std::move(config)) {
    root_ = std::make_shared<Node>(config_.Root, nullptr, "", false);
    by_id_.emplace(config_.Root->ID(), root_);
  }

  // A pending actor may itself be asked about: its flag is not checked, so its live children are
  // listed while it is still being built.
  std::vector<RefPtr> Children(const RefPtr& ref) const override {
    std::vector<RefPtr> out;
    if (!ref) return out;
    std::shared_lock lock(mu_);
    const Node* node = FindLocked(ref->ID());
    if (node == nullptr) return out;
    out.reserve(node->children.size());
    for (const auto& [name, child] : node->children) {
      if (!child->pending) out.push_back(child->self);
    }
    return out;
  }

  Status Destroy(const RefPtr& target) override {
    if (!target) return Fail(kErrTargetUnknown);
    std::vector<RefPtr> doomed;
    std::vector<bool> joins;
    {
      std::unique_lock lock(mu_);
      auto it = by_id_.find(target->ID());
      if (it == by_id_.end()) return Fail(kErrTargetUnknown);
      // Pending targets are accepted too; Spawn notices the loss of its node when it locks again.
      doomed = DetachLocked(it->second, &joins);
    }
    std::vector<Error> failures;
    // Runs of leaves of one parent end together: none of them waits on
    // another, and their parent comes after the run in post order.
    for (std::size_t begin = 0; begin < doomed.size();) {
      // A run grows while joins is set. For top with a(x, y), b(k), c and d, doomed is x y a k b c
      // d top and joins is set for y and d, giving the runs x y, a, k, b, c d and top.
      std::size_t end = begin + 1;
      while (end < doomed.size() && joins[end]) ++end;
      if (end - begin > 1 && config_.TerminateTogether) {
        const std::vector<RefPtr> run(doomed.begin() + static_cast<std::ptrdiff_t>(begin),
                                      doomed.begin() + static_cast<std::ptrdiff_t>(end));
        for (const Status& st : config_.TerminateTogether(run)) {
          if (!st) failures.push_back(st.error());
        }
      } else {
        for (std::size_t i = begin; i < end; ++i) {
          if (Status st = config_.Terminator(doomed[i]); !st) failures.push_back(st.error());
        }
      }
      begin = end;
    }
    // Runs even when some terminations failed, because the subtree has left the tree either way.
    NotifyChange();
    return Join(failures);
  }

  RefPtr LookupID(const id::ActorID& id) const override {
    std::shared_lock lock(mu_);
    const Node* node = FindLocked(id);
    // Only the actor's own flag counts: a live child of a pending actor is found here, though Walk
    // leaves it out.
    return node != nullptr && !node->pending ? node->self : nullptr;
  }

  RefPtr LookupScopedService(const RefPtr& from, std::string_view name) const override {
    if (!from) return nullptr;
    std::shared_lock lock(mu_);
    const Node* node = FindLocked(from->ID());
    if (node == nullptr) return nullptr;
    // The search starts at the parent, so an actor's own services are passed over; an ancestor
    // without the name does not end the search.
    for (const Node* up = node->parent; up != nullptr; up = up->parent) {
      auto owned = scoped_.find(up->self->ID());
      if (owned == scoped_.end()) continue;
      if (auto hit = owned->second.find(name); hit != owned->second.end()) return hit->second;
    }
    return nullptr;
  }

  void OnChange(std::function<void()> callback) override {
    if (!callback) return;
    std::unique_lock lock(mu_);
    on_change_.push_back(std::move(callback));
  }

  RefPtr Parent(const RefPtr& ref) const override {
    if (!ref) return nullptr;
    std::shared_lock lock(mu_);
    const Node* node = FindLocked(ref->ID());
    if (node == nullptr || node->pending || node->parent == nullptr) return nullptr;
    return node->parent->self;
  }

  Status RegisterGlobalService(const RefPtr& owner, std::string_view name, const RefPtr& /*target*/) override {
    if (!owner) return Fail(kErrTargetUnknown);
    if (!service::ValidName(name)) return Fail(service::kErrInvalidName);
    const id::ActorID owner_id = owner->ID();
    std::unique_lock lock(mu_);
    if (!by_id_.contains(owner_id)) return Fail(kErrTargetUnknown);
    for (const auto& [holder, names] : global_) {
      if (!names.Has(name)) continue;
      // At most one owner holds a global name, so the first holder found decides: the same owner
      // succeeds without a change, another one is refused.
      if (holder == owner_id) return {};
      return Fail(service::kErrNameTaken);
    }
    if (AnyScopedLocked(name)) return Fail(service::kErrScopedConflict);
    global_[owner_id].Add(name);
    return {};
  }

  Status RegisterScopedService(const RefPtr& owner, std::string_view name, const RefPtr& target) override {
    if (!owner) return Fail(kErrTargetUnknown);
    if (!service::ValidName(name)) return Fail(service::kErrInvalidName);
    const id::ActorID owner_id = owner->ID();
    std::unique_lock lock(mu_);
    if (!by_id_.contains(owner_id)) return Fail(kErrTargetUnknown);
    // Unlike a global name, a scoped name is refused on a second registration by the same owner,
    // even with an equal target, so registering again cannot swap the target.
    if (auto owned = scoped_.find(owner_id); owned != scoped_.end() && owned->second.contains(name)) {
      return Fail(service::kErrScopedConflict);
    }
    for (const auto& [holder, names] : global_) {
      if (names.Has(name)) return Fail(service::kErrScopedConflict);
    }
    scoped_[owner_id].emplace(std::string(name), target);
    return {};
  }

  RefPtr Root() const override { return config_.Root; }

  Result<RefPtr> Spawn(const RefPtr& parent, const actor::Props& props, std::string_view name) override {
    if (!parent) return Fail(kErrParentUnknown);
    NodePtr parent_node;
    NodePtr child_node;
    RefPtr child;
    {
      std::unique_lock lock(mu_);
      auto it = by_id_.find(parent->ID());
      if (it == by_id_.end()) return Fail(kErrParentUnknown);
      parent_node = it->second;
      // A pending child holds its name too, so two racing spawns of one
      // name cannot both reach the build.
      if (parent_node->children.contains(name)) return Fail(kErrNameTaken);
      // Runs under the write lock, so the identifier and the name enter the tree in one step with
      // the checks around them.
      Result<RefPtr> reserved = config_.Allocator->Reserve(parent, props, name);
      if (!reserved) return Fail(reserved.error());
      child = std::move(*reserved);
      if (!child) return Fail(kErrNilRef);
      const id::ActorID child_id = child->ID();
      if (by_id_.contains(child_id)) return Fail(kErrWouldCycle);
      child_node = std::make_shared<Node>(child, parent_node.get(), name, true);
      parent_node->children.emplace(child_node->name, child_node);
      by_id_.emplace(child_id, child_node);
    }

    // With the lock released, the build may spawn beneath the child, register services for it or
    // destroy it; the node pointers kept here let the second half see what became of them.
    Status built = config_.Allocator->Build(parent, props, name, child);

    bool parent_same = false;
    bool live = false;
    std::vector<RefPtr> doomed;
    {
      std::unique_lock lock(mu_);
      parent_same = SameLocked(parent->ID(), parent_node);
      const bool child_same = SameLocked(child->ID(), child_node);
      // Comparing nodes and not just identifiers matters, since an identifier may have been
      // removed and entered again by another spawn meanwhile.
      live = built && parent_same && child_same;
      if (live) {
        child_node->pending = false;
      } else if (child_same) {
        // A child still in the tree has its parent there too, since a subtree leaves whole; so
        // this is reached after a failed build and not after a removal.
        doomed = DetachLocked(child_node);
      }
    }
    if (live) {
      NotifyChange();
      return child;
    }

    // Roll back: end the child and whatever its build created beneath it,
    // then let the allocator forget the reservation. Only the spawn's own outcome is
    // reported, so termination errors here are not.
    for (const RefPtr& ref : doomed) (void)config_.Terminator(ref);
    // Reached on every failed path after the node was entered. If a Destroy took the child during
    // the build, that call ends the child, doomed is empty and the reservation alone is left to
    // drop here.
    config_.Allocator->Abort(child);
    if (!built) return Fail(built.error());
    // The build succeeded but the node is gone: the child alone was removed, or its parent was and
    // took it along.
    return Fail(parent_same ? kErrTargetUnknown : kErrParentUnknown);
  }

  Status Stop(const RefPtr& target) override {
    if (!target) return Fail(kErrTargetUnknown);
    {
      std::shared_lock lock(mu_);
      const Node* node = FindLocked(target->ID());
      if (node == nullptr || node->pending) return Fail(kErrTargetUnknown);
    }
    return config_.Idler(target);
  }

  void UnregisterAllScopedServices(const RefPtr& owner) override {
    if (!owner) return;
    std::unique_lock lock(mu_);
    scoped_.erase(owner->ID());
  }

  void UnregisterGlobalService(const RefPtr& owner, std::string_view name) override {
    if (!owner) return;
    std::unique_lock lock(mu_);
    auto owned = global_.find(owner->ID());
    if (owned == global_.end()) return;
    owned->second.Delete(name);
    if (owned->second.Len() == 0) global_.erase(owned);
  }

  void UnregisterScopedService(const RefPtr& owner, std::string_view name) override {
    if (!owner) return;
    std::unique_lock lock(mu_);
    auto owned = scoped_.find(owner->ID());
    if (owned == scoped_.end()) return;
    if (auto hit = owned->second.find(name); hit != owned->second.end()) owned->second.erase(hit);
    if (owned->second.empty()) scoped_.erase(owned);
  }

  void Walk(const std::function<bool(const RefPtr&)>& visit) const override {
    if (!visit) return;
    std::vector<RefPtr> order;
    {
      std::shared_lock lock(mu_);
      // A destroyed root leaves nothing to walk.
      if (SameLocked(root_->self->ID(), root_)) PreOrderLocked(*root_, order);
    }
    for (const RefPtr& ref : order) {
      if (!visit(ref)) return;
    }
  }

 private:
  Node* FindLocked(const id::ActorID& id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second.get();
  }

  bool SameLocked(const id::ActorID& id, const NodePtr& node) const {
    auto it = by_id_.find(id);
    return it != by_id_.end() && it->second == node;
  }

  bool AnyScopedLocked(std::string_view name) const {
    for (const auto& [owner, services] : scoped_) {
      if (services.contains(name)) return true;
    }
    return false;
  }

  static void PostOrder(const NodePtr& node, std::vector<NodePtr>& out) {
    for (const auto& [name, child] : node->children) PostOrder(child, out);
    out.push_back(node);
  }

  static void PreOrderLocked(const Node& node, std::vector<RefPtr>& out) {
    out.push_back(node.self);
    for (const auto& [name, child] : node.children) {
      if (!child->pending) PreOrderLocked(*child, out);
    }
  }

  // Takes `target` and its subtree out of the tree with all their services;
  // returns them in the order they must be terminated.
  // With `joins`, each entry says whether that actor is a leaf whose
  // predecessor in the list is a leaf of the same parent.
  std::vector<RefPtr> DetachLocked(const NodePtr& target, std::vector<bool>* joins = nullptr) {
    // These pointers keep the nodes alive while the loop below erases them from the index. target
    // may itself refer to an entry of by_id_, as in Destroy, so it must not be read once that loop
    // has begun.
    std::vector<NodePtr> nodes;
    PostOrder(target, nodes);
    if (joins != nullptr) {
      // Has to come before the links are cut below, since it reads children and parent. The first
      // entry stays false, as it has no predecessor.
      joins->assign(nodes.size(), false);
      for (std::size_t i = 1; i < nodes.size(); ++i) {
        const Node& prev = *nodes[i - 1];
        const Node& node = *nodes[i];
        (*joins)[i] = node.children.empty() && prev.children.empty() && node.parent == prev.parent;
      }
    }
    if (Node* parent = target->parent; parent != nullptr) {
      if (auto it = parent->children.find(target->name); it != parent->children.end() && it->second == target) {
        parent->children.erase(it);
      }
    }
    std::vector<RefPtr> refs;
    refs.reserve(nodes.size());
    for (const NodePtr& node : nodes) {
      const id::ActorID id = node->self->ID();
      by_id_.erase(id);
      scoped_.erase(id);
      global_.erase(id);
      // A Spawn still building may hold this node. Cutting its links leaves no raw parent pointer
      // to a freed node, and keeps a held node from holding its subtree.
      node->children.clear();
      node->parent = nullptr;
      refs.push_back(node->self);
    }
    return refs;
  }

  void NotifyChange() const {
    std::vector<std::function<void()>> callbacks;
    {
      std::shared_lock lock(mu_);
      // A copy lets a callback call OnChange: the new callback is added to on_change_ and runs
      // from the next change on.
      callbacks = on_change_;
    }
    for (const auto& callback : callbacks) callback();
  }

  mutable std::shared_mutex mu_;
  const Config config_;
  NodePtr root_;
  std::unordered_map<id::ActorID, NodePtr> by_id_;  // every node, pending ones included
  std::vector<std::function<void()>> on_change_;
  // Services are keyed by the owner's identifier, so that removing an actor
  // drops them whichever reference object it registered through.
  std::unordered_map<id::ActorID, std::map<std::string, RefPtr, std::less<>>> scoped_;
  std::unordered_map<id::ActorID, collections::Set> global_;
};

}  // namespace

Result<std::shared_ptr<Tree>> New(Config config) {
  // Checked before the constructor runs, which asks the root for its identifier.
  if (!config.Root) return Fail(kErrRootRequired);
  if (!config.Allocator) return Fail(kErrAllocatorRequired);
  if (!config.Idler) return Fail(kErrIdlerRequired);
  if (!config.Terminator) return Fail(kErrTerminatorRequired);
  return std::make_shared<TreeImpl>(std::move(config));
}

}  // namespace wendrel::tree
