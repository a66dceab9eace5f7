// The file backend, the default store ("fs"): each document is one JSON file
// below the store's folder, written atomically; each append stream is one
// plain file.
//
// Layout below BaseDir for a document name N, with N' its cleaned form:
//   N'.json           the document's JSON encoding
//   N'/               the documents below N
//   N' (no extension) the append stream of N, byte runs back to back
//   *.tmp             a write under way (or interrupted by a crash)
//   *.corrupt-<UTC>   an undecodable document moved aside by Load
// The append stream of N and the folder of the documents below N share one
// path, so a name has one or the other; Delete removes both.
//
// Writers of one file take turns through the per-path locks of
// atomic_file.h (Save and Append exclusive, Load shared); Delete and List
// take none. The locks act within one process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/persist/persist.h"

namespace quillnest::persist {

class FSPersist final : public Persist, public Lister, public Appender, public BasePather, public EncodedSaver {
 public:
  explicit FSPersist(std::string base_dir) : BaseDir(std::move(base_dir)) {}

  using Persist::Load;
  using Persist::Save;
  Status Delete(std::string_view name) override;
  Status Load(std::string_view name, ValueRef target) override;
  Status Save(std::string_view name, ConstValueRef value) override;
  Status SaveEncoded(std::string_view name, std::string_view bytes) override;
  Result<std::vector<std::string>> List(std::string_view prefix) override;
  Status Append(std::string_view name, std::string_view data) override;
  std::string BasePath() const override { return BaseDir; }

  const std::string BaseDir;

 private:
  // BaseDir joined with the cleaned name.
  std::string PathOf(std::string_view name) const;
  // Save with the document's bytes from `encode` (a Result of a string or a view).
  template <class EncodeFn>
  Status SaveWith(std::string_view name, EncodeFn encode);
};

std::shared_ptr<FSPersist> NewFSPersist(std::string folder);

// Moves documents of the older layout (N/state.json) to N.json below
// `folder`; an existing N.json wins and the legacy file is dropped. Run once
// at start, before any store opens. A state.json directly in `folder` has no
// name and stays where it is.
Status MigrateFSLegacyLayout(const std::string& folder);

// Removes below `folder` the regular files named "<name>.tmp": the
// temporary files WriteFileAtomic makes, which a write the process did not
// finish (a kill, a crash) leaves. Run once at start, before any store
// opens, on a folder only the stores write. Answers how many were removed.
Result<std::size_t> SweepAtomicTemps(const std::string& folder);

// Walks the tree below `root`: each folder's entries in byte order of their
// names, entering a folder where it is met (symbolic links are not
// followed); calls visit(path relative to root with "/" separators, is_dir)
// for every entry. A missing root is an empty walk; the first failure, of
// the walk or of visit, ends it.
Status WalkTree(const std::string& root, const std::function<Status(const std::string& rel, bool is_dir)>& visit);

}  // namespace quillnest::persist
