// A store whose documents are Markdown texts, one ".md" file each, kept
// byte for byte (no encoding, header or trailing newline added). It is not
// in the backend registry: its owner builds it on the folder it wants (an
// agent checkpoints its memory cards this way).
//
// Names follow this store's own rule: any name whose cleaned form stays
// inside the folder is accepted ("a/../b" is "b"); one that is empty, a
// root or drive path, or leaves the folder is refused. List prefixes follow
// the same rule. Saves go through the atomic file write; loads take no lock.
// A batch save (SaveAll) waits for the disk once for all its documents.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/persist/persist.h"

namespace quillnest::persist {

// The one value the store holds: the file's whole content.
struct Markdown {
  std::string Raw;
  friend bool operator==(const Markdown&, const Markdown&) = default;
};
ZARVO_RECORD_DECLARE(Markdown);

class MarkdownPersist final : public Persist, public Lister, public Saver {
 public:
  explicit MarkdownPersist(std::string base_dir) : BaseDir(std::move(base_dir)) {}

  using Persist::Load;
  using Persist::Save;
  // The value must be a Markdown record, the target a Markdown record.
  Status Delete(std::string_view name) override;
  Status Load(std::string_view name, ValueRef target) override;
  Status Save(std::string_view name, ConstValueRef value) override;
  Result<std::vector<std::string>> List(std::string_view prefix) override;
  // Every document is checked (type and name) before any file is written.
  Status SaveAll(const std::vector<Doc>& docs) override;

  const std::string BaseDir;

 private:
  Result<std::string> PathOf(std::string_view name) const;
  // The file path of a document to save, its folder created.
  Result<std::string> PrepareSave(std::string_view name, ConstValueRef value) const;
};

std::shared_ptr<MarkdownPersist> NewMarkdownPersist(std::string folder);

}  // namespace quillnest::persist
