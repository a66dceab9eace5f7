#include "pkg/persist/document/document.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "pkg/persist/atomic_file.h"
#include "pkg/persist/encoding.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/read_file.h"
#include "pkg/persist/sys_error.h"

namespace quillnest::persist::document {

namespace zb = zarvo::base;

Document::Document(std::string owner, std::shared_ptr<Persist> store, std::string name)
    : owner_(std::move(owner)), store_(std::move(store)), name_(std::move(name)) {}

Outcome Document::Load(ValueRef target, const std::function<Status()>& open) {
  // The outcome replaces the last one only once known, so a save never
  // slips through while a document found unreadable is read again.
  Result<std::string> bytes = ReadBytes();
  const bool absent = !bytes && bytes.error().Is(ErrStateNotExist);
  Status st = absent ? Status{} : bytes ? Decode(*bytes, target) : zb::Fail(bytes.error());
  if (st && !absent && open) st = open();
  std::optional<Error> cause;
  if (!st) cause = zb::Error::Wrap(fmt::format(kFmtUnreadable, owner_, Location(), st.error().Text()), st.error());
  std::lock_guard lk(mu_);
  unreadable_ = std::move(cause);
  if (absent) return Outcome::kAbsent;
  return unreadable_ ? Outcome::kUnreadable : Outcome::kLoaded;
}

Result<std::string> Document::ReadBytes() const {
  // The file store's document is read here, under the lock its writers
  // take, because the store's own load moves a file that does not decode
  // aside: the document must stay under its own name for the user to repair.
  if (dynamic_cast<const FSPersist*>(store_.get()) == nullptr) {
    zarvo::schema::RawJSON raw;
    if (Status st = store_->Load(name_, raw); !st) return zb::Fail(st.error());
    return std::move(raw.text());
  }
  const std::string path = Location();
  const auto lock = PathLock(path);
  std::shared_lock shared(*lock);
  Result<std::string> data = ReadWholeFile(path);
  if (!data && IsNotExist(data.error())) return zb::Fail(ErrStateNotExist);
  return data;
}

Status Document::MayWrite() const {
  if (std::optional<Error> cause = Unreadable()) return zb::Fail(*cause);
  return {};
}

std::optional<Error> Document::Unreadable() const {
  std::lock_guard lk(mu_);
  return unreadable_;
}

Status Document::Save(ConstValueRef value) const {
  if (Status st = MayWrite(); !st) return st;
  return store_->Save(name_, value);
}

std::string Document::Location() const {
  if (auto* files = As<BasePather>(*store_)) {
    return (std::filesystem::path(files->BasePath()) / (name_ + ".json")).string();
  }
  return name_;
}

}  // namespace quillnest::persist::document
