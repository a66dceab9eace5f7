// The outside skill card source: the skill files other agent tools keep in
// conventional folders of the project. Walks never follow a link, and a
// file whose real path leaves the project folder is never shown: a link
// would otherwise publish any readable file of the machine as a card.
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/project/mounts/agent_external_card.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/actor/project/mounts/outside_cards.h"
#include "pkg/timeutil/timeutil.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace fs = std::filesystem;

namespace {

namespace skillmsg {
constexpr std::string_view kInvalidID = "external skill card: invalid id {}";
constexpr std::string_view kRead = "external skill card: read {}: {}";
constexpr std::string_view kNotFound = "external skill card: {} not found";
constexpr std::string_view kReadOnly = "external skill cards are read-only";
}  // namespace skillmsg

struct SkillDir {
  std::string_view folder;  // relative to the project, "/"-separated
  std::string_view label;
};
constexpr std::array<SkillDir, 5> kSkillDirs = {{{".claude/skills", "claude"},
                                                 {".codex/skills", "codex"},
                                                 {".agents/skills", "agents"},
                                                 {".opencode/skills", "opencode"},
                                                 {".pi/skills", "pi"}}};

std::optional<std::string> ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::string SkillNameFromFile(const fs::path& file, const fs::path& dir) {
  std::optional<std::string> text = ReadWhole(file);
  if (!text) return {};
  if (text->starts_with("---") && text->find("---", 3) != std::string::npos) {
    if (std::string name = cards::ParseFrontmatterString(*text, "name"); !name.empty()) return name;
  }
  std::error_code ec;
  fs::path rel = fs::relative(file, dir, ec);
  std::string out = ec || rel.empty() ? file.filename().string() : rel.generic_string();
  const std::size_t last_sep = out.rfind('/');
  const std::size_t dot = out.rfind('.');
  if (dot != std::string::npos && (last_sep == std::string::npos || dot > last_sep)) out.resize(dot);
  return out;
}

std::string SkillCardID(std::string_view label, std::string_view name) {
  return fmt::format("{}{}:{}", kExternalSkillCardPrefix, label, SanitizePathSegment(name));
}

// Whether `file`'s real path lies inside the project's real folder.
bool Inside(const fs::path& file, const fs::path& root) {
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec) return false;
  auto [r, f] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  return r == root.end();
}

std::string FileTime(const fs::path& file) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(file, ec);
  if (ec) return {};
  const auto sys = std::chrono::file_clock::to_sys(t);
  const zb::Time at = zb::Time::FromSysTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  return timeutil::ToLocalISO(at.UTC().FormatRFC3339());
}

// Calls `visit` for every regular ".md" file under `dir`, in the walk's
// order, entering no link and (unless `enter_all`) no ".git" or
// "node_modules" folder.
template <class Visit>
void WalkSkillFiles(const fs::path& dir, bool enter_all, Visit visit) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::vector<fs::path> files;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code sec;
    const fs::file_status st = e.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      const std::string base = e.path().filename().string();
      if (!enter_all && (base == ".git" || base == "node_modules")) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(st)) continue;  // links are never followed
    if (!e.path().string().ends_with(".md")) continue;
    files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) visit(f);
}

}  // namespace

ExternalSkillCardProvider::ExternalSkillCardProvider(std::string project_root)
    : project_root_(std::move(project_root)) {}

zb::Result<std::vector<domain::DadaVaveListItem>> ExternalSkillCardProvider::List(const wa::PureContextPtr&) {
  std::vector<domain::DadaVaveListItem> out;
  std::error_code ec;
  const fs::path root = fs::canonical(project_root_, ec);
  if (ec) return out;
  for (const SkillDir& d : kSkillDirs) {
    const fs::path dir = fs::path(project_root_) / fs::path(std::string(d.folder)).make_preferred();
    WalkSkillFiles(dir, false, [&](const fs::path& file) {
      if (!Inside(file, root)) return;
      const std::string name = SkillNameFromFile(file, dir);
      if (name.empty()) return;
      domain::DadaVaveListItem item;
      item.ID = SkillCardID(d.label, name);
      item.Type = "skill";
      item.Source = std::string(d.label);
      item.Storage = "external";
      item.Visibility = "component";
      item.Protected = true;
      item.Tags = {"skill", "component", "external"};
      item.Created = item.Modified = FileTime(file);
      item.Data = {{"componentKind", zs::Any("skill")},
                   {"source", zs::Any(std::string(d.label))},
                   {"storage", zs::Any("external")},
                   {"visibility", zs::Any("component")},
                   {"protected", zs::Any(true)},
                   {"editable", zs::Any(false)},
                   {"deletable", zs::Any(false)},
                   {"filePath", zs::Any(file.string())},
                   {"name", zs::Any(name)}};
      out.push_back(std::move(item));
    });
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

zb::Result<std::string> ExternalSkillCardProvider::Get(const wa::PureContextPtr&, std::string_view id) {
  const std::string rest =
      id.starts_with(kExternalSkillCardPrefix) ? std::string(id.substr(kExternalSkillCardPrefix.size())) : "";
  const std::size_t colon = rest.find(':');
  if (!id.starts_with(kExternalSkillCardPrefix) || colon == std::string::npos || colon == 0 ||
      colon + 1 == rest.size()) {
    return zb::Fail(zb::Error(fmt::format(skillmsg::kInvalidID, zb::Quote(id))));
  }
  std::error_code ec;
  const fs::path root = fs::canonical(project_root_, ec);
  for (const SkillDir& d : kSkillDirs) {
    if (ec) break;
    const fs::path dir = fs::path(project_root_) / fs::path(std::string(d.folder)).make_preferred();
    std::optional<fs::path> found;
    WalkSkillFiles(dir, true, [&](const fs::path& file) {
      if (!Inside(file, root)) return;
      const std::string name = SkillNameFromFile(file, dir);
      if (!name.empty() && SkillCardID(d.label, name) == id) found = file;
    });
    if (!found) continue;
    std::optional<std::string> text = ReadWhole(*found);
    if (!text) {
      return zb::Fail(zb::Error(
          fmt::format(skillmsg::kRead, found->string(), std::error_code(errno, std::generic_category()).message())));
    }
    return *text;
  }
  return zb::Fail(zb::Error(fmt::format(skillmsg::kNotFound, zb::Quote(id))));
}

zb::Status ExternalSkillCardProvider::Save(const wa::PureContextPtr&, std::string_view, std::string_view) {
  return zb::Fail(zb::Error(std::string(skillmsg::kReadOnly)));
}

zb::Status ExternalSkillCardProvider::Delete(const wa::PureContextPtr&, std::string_view) {
  return zb::Fail(zb::Error(std::string(skillmsg::kReadOnly)));
}

}  // namespace quillnest::project
