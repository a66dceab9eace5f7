// Card hooks for tests, filled with plain functions: each answer left empty
// keeps the default of CardHooks, and the store's file operations can be
// wrapped one at a time around the real ones.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/actor/project/core/hooks.h"
#include "pkg/cards/cardstore_fs.h"

namespace quillnest::project::testing {

// Wraps the store's reads and renames: each wrapper gets the real
// operations to call on.
class ScriptedCardFileOps final : public cards::ForwardingCardFileOps {
 public:
  using ReadFunc = std::function<zarvo::base::Result<std::string>(cards::CardFileOps& real, const std::string& path)>;
  using RenameFunc =
      std::function<zarvo::base::Status(cards::CardFileOps& real, const std::string& from, const std::string& to)>;
  ScriptedCardFileOps(cards::CardFileOpsPtr real, ReadFunc read, RenameFunc rename)
      : ForwardingCardFileOps(std::move(real)), read_(std::move(read)), rename_(std::move(rename)) {}
  zarvo::base::Result<std::string> ReadFile(const std::string& path) override {
    return read_ ? read_(*next_, path) : next_->ReadFile(path);
  }
  zarvo::base::Status Rename(const std::string& from, const std::string& to) override {
    return rename_ ? rename_(*next_, from, to) : next_->Rename(from, to);
  }

 private:
  const ReadFunc read_;
  const RenameFunc rename_;
};

struct ScriptedCardHooks final : CardHooks {
  std::vector<ExternalCardProviderPtr> Sources(std::string_view project_dir) override {
    return sources ? sources(project_dir) : CardHooks::Sources(project_dir);
  }
  ExternalCardProviderPtr Builtin() override { return builtin ? builtin() : CardHooks::Builtin(); }
  cards::CardFileOpsPtr FileOps(cards::CardFileOpsPtr real) override {
    if (!read && !rename) return real;
    return std::make_shared<ScriptedCardFileOps>(std::move(real), read, rename);
  }

  std::function<std::vector<ExternalCardProviderPtr>(std::string_view project_dir)> sources;
  std::function<ExternalCardProviderPtr()> builtin;
  ScriptedCardFileOps::ReadFunc read;
  ScriptedCardFileOps::RenameFunc rename;
};

}  // namespace quillnest::project::testing
