/*
 * Keeps each document as one ".md" file under BaseDir, its bytes unchanged. Save, SaveAll, Load
 * and Delete turn a name into a path through PathOf, which applies the name rule before any file
 * is touched. Both saves go through PrepareSave for the type check, the path and the parent
 * folder, then leave the writing to the atomic file functions. List goes the other way, walking
 * the tree and turning paths back into names. Failures come back as errors that wrap the system's
 * reason.
 */
#include "pkg/persist/markdown_persist.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "pkg/persist/atomic_file.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/name.h"
#include "pkg/persist/sys_error.h"
#include "zarvo/base/text.h"

namespace quillnest::persist {

ZARVO_RECORD_DEFINE(Markdown, "persist", ZARVO_FIELD(Raw, "Raw", ""));

namespace fs = std::filesystem;
using zarvo::base::Fail;
using zarvo::base::Quote;
using zarvo::base::Wrapf;

namespace {

// Added after cleaning and cut off once by List, so a document named "b.md" lives in "b.md.md" and
// is listed as "b.md" again.
constexpr std::string_view kExt = ".md";

// This store's name rule: the cleaned name must stay inside the folder.
Status CheckName(std::string_view name) {
  const std::string cleaned = CleanName(name);
  // Looks at the raw name and at both kinds of slash, so "\x" is refused on every platform.
  bool leading_sep = !name.empty() && (name.front() == '/' || name.front() == '\\');
  // Tests for "../" with its slash, so "a/../../x", which cleans to "../x", is refused while a
  // name such as "..a" passes.
  if (cleaned == "." || IsHostAbsolute(name) || leading_sep || cleaned == ".." || cleaned.starts_with("../")) {
    return Fail(fmt::format(msg::kMarkdownName, Quote(name)));
  }
  return {};
}

}  // namespace

std::shared_ptr<MarkdownPersist> NewMarkdownPersist(std::string folder) {
  return std::make_shared<MarkdownPersist>(std::move(folder));
}

Result<std::string> MarkdownPersist::PathOf(std::string_view name) const {
  if (Status st = CheckName(name); !st) return Fail(st.error());
  return JoinPath(BaseDir, CleanName(name)) + std::string(kExt);
}

Result<std::string> MarkdownPersist::PrepareSave(std::string_view name, ConstValueRef value) const {
  // Comes before the name check, so a wrong type is the error reported when both are wrong. It
  // also makes the casts to Markdown in Save and SaveAll valid.
  if (value.type != zarvo::schema::TypeOf<Markdown>() || value.ptr == nullptr) {
    return Fail(std::string(msg::kMarkdownSaveType));
  }
  auto path = PathOf(name);
  if (!path) return Fail(path.error());
  std::error_code ec;
  // A folder that already exists is no error. When a batch is refused at a later document, folders
  // made for earlier ones stay, though no file has been written.
  fs::create_directories(fs::path(*path).parent_path(), ec);
  if (ec) {
    Error e = SysError("mkdir", fs::path(*path).parent_path().string(), ec.value());
    return Fail(Wrapf(e, msg::kMkdir, e));
  }
  return path;
}

Status MarkdownPersist::Save(std::string_view name, ConstValueRef value) {
  auto path = PrepareSave(name, value);
  if (!path) return Fail(path.error());
  return WriteFileAtomic(*path, static_cast<const Markdown*>(value.ptr)->Raw, 0644);
}

Status MarkdownPersist::SaveAll(const std::vector<Doc>& docs) {
  std::vector<FileWrite> files;
  files.reserve(docs.size());
  for (const Doc& doc : docs) {
    auto path = PrepareSave(doc.Name, doc.Value);
    if (!path) return Fail(path.error());
    files.push_back({std::move(*path), static_cast<const Markdown*>(doc.Value.ptr)->Raw});
  }
  // Reached only when every document has passed PrepareSave; one refusal above returns before the
  // first write.
  return WriteFilesAtomic(files, 0644);
}

Status MarkdownPersist::Load(std::string_view name, ValueRef target) {
  if (target.type != zarvo::schema::TypeOf<Markdown>() || target.ptr == nullptr) {
    return Fail(std::string(msg::kMarkdownLoadType));
  }
  auto path = PathOf(name);
  if (!path) return Fail(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    int err = errno;
    // A missing parent folder gives ENOENT as well, so it too reads as "no such document".
    if (err == ENOENT) return Fail(ErrStateNotExist);
    Error e = SysError("open", *path, err);
    return Fail(Wrapf(e, msg::kRead, e));
  }
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    Error e = SysError("read", *path, EIO);
    return Fail(Wrapf(e, msg::kRead, e));
  }
  // Assigned only after the read has succeeded, so a failed load leaves the target as it was.
  static_cast<Markdown*>(target.ptr)->Raw = std::move(raw);
  return {};
}

Status MarkdownPersist::Delete(std::string_view name) {
  auto path = PathOf(name);
  if (!path) return Fail(path.error());
  // A file already gone counts as deleted. Only this one file goes: deleting "a" leaves "a/b.md"
  // in place.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    Error e = SysError("remove", *path, errno);
    return Fail(Wrapf(e, msg::kDelete, e));
  }
  return {};
}

Result<std::vector<std::string>> MarkdownPersist::List(std::string_view prefix) {
  // An empty prefix means the whole store and must skip the check, which refuses empty names.
  if (!prefix.empty()) {
    if (Status st = CheckName(prefix); !st) return Fail(st.error());
  }
  const std::string lead = prefix.empty() ? "" : CleanName(prefix);
  const std::string root = lead.empty() ? BaseDir : JoinPath(BaseDir, lead);
  std::vector<std::string> names;
  Status st = WalkTree(root.empty() ? "." : root, [&](const std::string& rel, bool is_dir) -> Status {
    if (is_dir || !rel.ends_with(kExt)) return {};
    // The walk reports paths relative to root, so the prefix is put back: for "a/c" the file
    // "d.md" becomes "a/c/d.md", then "a/c/d" without its extension.
    std::string full = lead.empty() ? rel : lead + "/" + rel;
    full.resize(full.size() - kExt.size());
    names.push_back(std::move(full));
    return {};
  });
  if (!st) return Fail(Wrapf(st.error(), msg::kList, st.error()));
  return names;
}

}  // namespace quillnest::persist
