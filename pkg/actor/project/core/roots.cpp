// The roots a caller works in and the folder of its calls: its active
// worktree when it is bound to one, else the configured roots.
#include <utility>

#include "pkg/actor/project/core/bindings.h"
#include "pkg/actor/project/core/core.h"
#include "pkg/actor/project/core/errors.h"

namespace quillnest::project {

namespace zb = zarvo::base;

// Ignores any binding: the answer is the first configured root, so the order of the configured
// list matters.
Result<std::string> Core::RootPath() {
  Result<ConfigCard> card = ConfigSnapshot();
  if (!card) return zb::Fail(card.error());
  if (card->Roots.empty()) return zb::Fail(zb::Error(std::string(msg::kNoRoots)));
  return card->Roots.front().Path;
}

// A caller whose binding is inactive gets the configured roots here, while RootPathFor refuses it.
// An empty list can mean no roots or a config that could not be read.
std::vector<domain::RootDirEntry> Core::EffectiveRoots(std::string_view caller_id) {
  Binding b = tables_.Classify(caller_id);
  if (b.cls == BindingClass::kBoundActive) return {domain::RootDirEntry{b.name, b.path}};
  Result<ConfigCard> card = ConfigSnapshot();
  if (!card) return {};
  return std::move(card->Roots);
}

Result<std::string> Core::RootPathFor(std::string_view caller_id) {
  const Binding b = tables_.Classify(caller_id);
  if (b.cls == BindingClass::kBoundActive) return b.path;
  // Must come before EffectiveRoots, which would let an inactive binding fall through to the
  // project's own root.
  if (b.cls == BindingClass::kBoundInactive) return zb::Fail(ErrBindingNotActive);
  const std::vector<domain::RootDirEntry> roots = EffectiveRoots(caller_id);
  if (roots.empty()) return zb::Fail(zb::Error(std::string(msg::kNoRoots)));
  return roots.front().Path;
}

// The bool tells whether op ran, not whether it succeeded: a failing op gives true with its error,
// and false means the caller has no active worktree.
std::pair<bool, Status> Core::WorktreeDo(std::string_view caller_id,
                                         const std::function<Status(const std::string&)>& op) {
  const Binding b = tables_.Classify(caller_id);
  if (b.cls != BindingClass::kBoundActive) return {false, Status()};
  return {true, op(b.path)};
}

}  // namespace quillnest::project
