// Folder listing: the flat text form, the depth walk shared by the text and
// JSON forms, and the entry records. Folders are read in byte order of
// names; a link is an entry of its own and never entered; the data folder
// is passed over.
#include <time.h>

#include <fmt/format.h>

#include "pkg/actor/filesystem/service.h"
#include "pkg/actor/filesystem/vars/vars.h"
#include "pkg/fileops/listing.h"
#include "pkg/util/path.h"

namespace quillnest::filesystem {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace pf = fileops;

namespace {

using SkipNames = std::set<std::string, std::less<>>;

// The entry's own name is only the last element; rel_path, taken from the listed folder, is what
// both output forms show for a walk.
struct Walked {
  pf::Entry entry;
  std::string rel_path;
};

// A skipped name stays hidden even when `all` is set. The test sees the bare name, so it applies
// at every depth, and the walk does not enter a folder that fails it.
bool Shown(const pf::Entry& e, const SkipNames& skip, bool all) {
  if (skip.contains(e.name)) return false;
  return all || !e.name.starts_with('.');
}

std::string Child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// RFC 3339 in the local zone, the fraction without trailing zeros.
std::string FormatTime(const std::timespec& t) {
  std::tm tm{};
  const time_t secs = t.tv_sec;
  ::localtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (t.tv_nsec != 0) {
    // Nine digits keep the leading zeros: 50000000 ns becomes "050000000" and then ".05". A zero
    // fraction must not get here, as trimming would leave a bare dot.
    std::string frac = fmt::format("{:09d}", t.tv_nsec);
    while (frac.ends_with('0')) frac.pop_back();
    out += "." + frac;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is split off first so that hours and minutes are both formatted as positive numbers:
  // -12600 seconds gives 3 and 30, written "-03:30".
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// The name is passed apart from the entry because a flat listing shows the bare name and a walk
// the relative path. Without `info`, size and time keep their defaults.
domain::FileEntry EntryRecord(const pf::Entry& e, std::string name) {
  domain::FileEntry out;
  out.Name = std::move(name);
  out.IsDir = e.is_dir;
  if (e.info) {
    out.Size = e.size;
    out.ModTime = FormatTime(e.mtime);
  }
  return out;
}

// The depth walk: each folder's entries as one block in name order, depth
// first; at most kListCap entries. A folder that cannot be read is passed
// over, the listed one included.
Result<std::pair<std::vector<Walked>, bool>> ListDirDepth(const wa::PureContextPtr& ctx, const Actor::Service& svc,
                                                          const std::string& dir, int max_depth, const SkipNames& skip,
                                                          bool all) {
  // Folders met in the walk are no links, so a child's real location is
  // its parent's with the name added.
  struct Item {
    std::string abs_path;
    // Used only to recognise the data folder when the listed path leads through links; reading and
    // relative paths go by abs_path.
    std::string real_path;
    int depth;
  };
  const std::string fence = svc.RealDataFolder();
  std::vector<Item> stack{{dir, RealLocation(dir), 0}};
  std::vector<Walked> out;
  bool truncated = false;
  while (!stack.empty() && !truncated) {
    // A null context is accepted; the walk then cannot be cancelled.
    if (out.size() % kListCancelEvery == 0 && ctx && ctx->Done().IsSet()) {
      return zb::Fail(zb::Error(std::string(msg::kWalkCancelled)));
    }
    const Item item = std::move(stack.back());
    stack.pop_back();
    zb::Result<std::vector<pf::Entry>> entries = pf::ReadDirSorted(item.abs_path);
    if (!entries) continue;
    std::vector<Item> children;
    for (pf::Entry& e : *entries) {
      if (!Shown(e, skip, all)) continue;
      const std::string full = Child(item.abs_path, e.name);
      std::string real = e.is_dir ? Child(item.real_path, e.name) : std::string();
      if (e.is_dir && !fence.empty() && real == fence) continue;
      // The listed folder has depth 0, so a max_depth of 1 shows its entries and those of its
      // direct subfolders, and -1 sets no limit. This is read before the entry is moved into `out`
      // below.
      const bool descend = e.is_dir && (max_depth == -1 || item.depth < max_depth);
      // Cuts the listed folder and its slash: with dir "/a", "/a/b/c" loses three characters and
      // becomes "b/c". The root already ends in its slash, so only one goes.
      std::string rel = util::CleanSlashPath(full.substr(dir == "/" ? 1 : dir.size() + 1));
      out.push_back({std::move(e), std::move(rel)});
      if (descend) children.push_back({full, std::move(real), item.depth + 1});
      // The cap counts entries over all folders, and reaching it ends the outer loop as well.
      if (out.size() >= kListCap) {
        truncated = true;
        break;
      }
    }
    // Pushed in reverse so that the first name is on top. With folders a and b, where a holds c,
    // the order is a, b, a/c, then whatever b holds.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  return std::pair{std::move(out), truncated};
}

}  // namespace

// Both guards run on the resolved path before any folder is read, and must stay ahead of the
// reads. Depth 0 takes the flat form, which has no cap; any other depth goes through ListDirDepth.
Result<std::string> Actor::Service::List(const wa::PureContextPtr& ctx, const domain::FileSystemListReq& req) {
  const std::string dir = ResolvePath(req.Path);
  if (Status st = GuardDataFolder(kCallList, dir, req.Path); !st) return zb::Fail(st.error());
  if (Status st = GuardRead(ctx, kCallList, dir, req.Path, req.Confirm); !st) return zb::Fail(st.error());
  const SkipNames skip = BuildSkipSet(req.Exclude);
  if (req.Depth == 0) {
    zb::Result<std::vector<pf::Entry>> entries = pf::ReadDirSorted(dir);
    // Here an unreadable folder is an error, whereas the walk passes over it and ends in the
    // empty-folder message.
    if (!entries) return zb::Fail(Wrapped(msg::kListFailed, entries.error()));
    const std::string fence = RealDataFolder(), real_dir = RealLocation(dir);
    std::string text;
    for (const pf::Entry& e : *entries) {
      if (!Shown(e, skip, req.All)) continue;
      // The guard above covers the requested path; this drops the data folder when it is a direct
      // child of it.
      if (e.is_dir && !fence.empty() && Child(real_dir, e.name) == fence) continue;
      if (!text.empty()) text += '\n';
      text += e.name;
      if (e.is_dir) text += '/';
    }
    return text.empty() ? std::string(msg::kEmptyDirectory) : text;
  }
  auto walked = ListDirDepth(ctx, *this, dir, req.Depth, skip, req.All);
  // Cancellation is the only failure the walk returns.
  if (!walked) return zb::Fail(Wrapped(msg::kListFailed, walked.error()));
  if (walked->first.empty()) return std::string(msg::kEmptyDirectory);
  std::string text;
  for (const Walked& w : walked->first) {
    if (!text.empty()) text += '\n';
    text += w.rel_path;
    if (w.entry.is_dir) text += '/';
  }
  if (walked->second) text += fmt::format(fmt::runtime(msg::kListTruncated), kListCap);
  return text;
}

// Takes the same guards and filters as List, but an empty folder gives no items and a count of 0
// instead of a message. Truncated is set from the walk alone, since the flat form has no cap.
Result<domain::FileEntryListResp> Actor::Service::ListJSON(const wa::PureContextPtr& ctx,
                                                           const domain::FileSystemListReq& req) {
  const std::string dir = ResolvePath(req.Path);
  if (Status st = GuardDataFolder(kCallListJSON, dir, req.Path); !st) return zb::Fail(st.error());
  if (Status st = GuardRead(ctx, kCallListJSON, dir, req.Path, req.Confirm); !st) return zb::Fail(st.error());
  const SkipNames skip = BuildSkipSet(req.Exclude);
  domain::FileEntryListResp resp;
  if (req.Depth == 0) {
    zb::Result<std::vector<pf::Entry>> entries = pf::ReadDirSorted(dir);
    if (!entries) return zb::Fail(Wrapped(msg::kListJSONFailed, entries.error()));
    const std::string fence = RealDataFolder(), real_dir = RealLocation(dir);
    for (const pf::Entry& e : *entries) {
      if (!Shown(e, skip, req.All)) continue;
      if (e.is_dir && !fence.empty() && Child(real_dir, e.name) == fence) continue;
      resp.Items.push_back(EntryRecord(e, e.name));
    }
  } else {
    auto walked = ListDirDepth(ctx, *this, dir, req.Depth, skip, req.All);
    if (!walked) return zb::Fail(Wrapped(msg::kListJSONFailed, walked.error()));
    for (const Walked& w : walked->first) resp.Items.push_back(EntryRecord(w.entry, w.rel_path));
    resp.Truncated = walked->second;
  }
  resp.NumEntries = static_cast<std::int32_t>(resp.Items.size());
  return resp;
}

}  // namespace quillnest::filesystem
