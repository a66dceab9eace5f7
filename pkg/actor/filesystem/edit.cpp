// The exact-text edit: the forgiving match cascade over a model's old text
// (typographic quotes, backslash escapes, runs of blanks), its refusals,
// and the line diff of the change as hunks that are never merged. The size
// is checked before the file is read, and the new content replaces the
// file through a temporary sibling and a rename, keeping its mode.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "pkg/actor/filesystem/service.h"
#include "pkg/actor/filesystem/vars/vars.h"
#include "pkg/fileops/edit_match.h"
#include "zarvo/base/text.h"

namespace quillnest::filesystem {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace pf = fileops;

namespace {

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The text of `content` that `wanted` stands for, trying in order: itself,
// its quotes straightened, its escapes decoded, and a blank-tolerant span
// of either form.
std::optional<std::string> FindActualString(std::string_view content, std::string_view wanted) {
  if (Contains(content, wanted)) return std::string(wanted);
  const std::string quotes = pf::NormalizeQuotes(wanted);
  if (quotes != wanted && Contains(content, quotes)) return quotes;
  auto [decoded, changed] = pf::UnescapeC(wanted);
  if (changed) decoded = NormalizeLineEndings(decoded);
  if (changed && Contains(content, decoded)) return decoded;
  if (std::optional<std::string> span = pf::FindWhitespaceTolerant(content, wanted)) return span;
  if (changed) return pf::FindWhitespaceTolerant(content, decoded);
  return std::nullopt;
}

// Ten lines around the first line of the file longer than 3 bytes that the
// old text holds (else the first line), numbered.
std::string MismatchContext(std::string_view content, std::string_view old_text) {
  const std::vector<std::string_view> lines = SplitLines(content);
  std::size_t anchor = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].size() > 3 && Contains(old_text, lines[i])) {
      anchor = i;
      break;
    }
  }
  std::string out(msg::kEditContextHeader);
  const std::size_t from = anchor >= 5 ? anchor - 5 : 0;
  const std::size_t to = std::min(lines.size(), anchor + 5);
  for (std::size_t i = from; i < to; ++i) out += fmt::format(fmt::runtime(msg::kEditContextLine), i + 1, lines[i]);
  return out;
}

zb::Error MismatchMultiple(std::string_view path, std::size_t count, std::string_view content,
                           std::string_view actual) {
  const std::vector<std::string_view> lines = SplitLines(content);
  std::string numbers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!Contains(lines[i], actual)) continue;
    if (!numbers.empty()) numbers += ", ";
    numbers += std::to_string(i + 1);
  }
  return Text(msg::kEditMultiple, count, path, numbers);
}

std::string ReplaceAll(std::string_view content, std::string_view from, std::string_view to, bool all) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t pos = content.find(from); pos != std::string_view::npos; pos = content.find(from, start)) {
    out.append(content.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
    if (!all) break;
  }
  out.append(content.substr(start));
  return out;
}

}  // namespace

Hunks BuildHunks(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string_view> a = SplitLines(old_text), b = SplitLines(new_text);
  Hunks out;
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i;
      ++j;
    }
    if (i >= a.size() && j >= b.size()) break;
    // The nearest pair of equal lines ahead; at equal distance the one
    // that skips fewer old lines, so an insertion wins over a deletion.
    std::size_t last = a.size(), stop = b.size();
    bool synced = false;
    for (std::size_t d = 1; d <= static_cast<std::size_t>(kHunkLookahead) && !synced; ++d) {
      for (std::size_t k = 0; k <= d; ++k) {
        const std::size_t x = i + k, y = j + d - k;
        if (x < a.size() && y < b.size() && a[x] == b[y]) {
          last = x;
          stop = y;
          synced = true;
          break;
        }
      }
    }
    domain::FileSystemEditHunk h;
    const std::size_t ctx_start = i >= static_cast<std::size_t>(kHunkContext) ? i - kHunkContext : 0;
    for (std::size_t x = ctx_start; x < i; ++x) h.Lines.push_back(" " + std::string(a[x]));
    for (std::size_t x = i; x < last; ++x) h.Lines.push_back("-" + std::string(a[x]));
    for (std::size_t y = j; y < stop; ++y) h.Lines.push_back("+" + std::string(b[y]));
    const std::size_t ctx_end = std::min(last + kHunkContext, a.size());
    for (std::size_t x = last; x < ctx_end; ++x) h.Lines.push_back(" " + std::string(a[x]));
    h.OldStart = static_cast<std::int32_t>(ctx_start + 1);
    h.OldLines = static_cast<std::int32_t>(last - i);
    const auto lead = static_cast<std::int64_t>(i - ctx_start);
    h.NewStart = static_cast<std::int32_t>(std::max<std::int64_t>(1, static_cast<std::int64_t>(j) - lead + 1));
    h.NewLines = static_cast<std::int32_t>(stop - j);
    out.deletions += h.OldLines;
    out.additions += h.NewLines;
    out.hunks.push_back(std::move(h));
    i = last;
    j = stop;
  }
  return out;
}

Result<domain::FileSystemEditResp> Actor::Service::Edit(const wa::PureContextPtr& ctx,
                                                        const domain::FileSystemEditReq& req) {
  if (req.Path.empty()) return zb::Fail(std::string(msg::kEditPathRequired));
  Result<std::string> path = ResolveChanging(ctx, kCallEdit, req.Path, req.Confirm, false);
  if (!path) return zb::Fail(path.error());
  auto lock = file_locks.Lock(*path);
  const std::string old_text = NormalizeLineEndings(req.OldString);
  const std::string new_text = NormalizeLineEndings(req.NewString);
  if (!req.Overwrite) {
    if (old_text.empty()) return zb::Fail(std::string(msg::kEditEmptyOld));
    if (old_text == new_text) return zb::Fail(std::string(msg::kEditSame));
  }
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return zb::Fail(Text(msg::kEditNotFoundFile, req.Path));
    return zb::Fail(Wrapped(msg::kEditFailed, SysError("stat", *path, err)));
  }
  if (static_cast<std::int64_t>(st.st_size) > kEditSizeLimit) {
    return zb::Fail(Text(msg::kEditTooLarge, static_cast<std::int64_t>(st.st_size), kEditSizeLimit / (1024 * 1024)));
  }
  // A final link is edited at its target, whose real location the checks
  // above judged; the link stays.
  const std::string target = RealLocation(*path);
  zb::Result<std::string> raw = ReadWholeFile(target);
  if (!raw) return zb::Fail(Wrapped(msg::kEditFailed, raw.error()));
  const std::string content = NormalizeLineEndings(*raw);
  raw->clear();
  domain::FileSystemEditResp resp;
  std::string updated;
  if (req.Overwrite) {
    updated = new_text;
    resp.Replacements = 1;
  } else {
    std::optional<std::string> actual = FindActualString(content, old_text);
    const std::size_t count = actual ? pf::FindAllIndexes(content, *actual).size() : 0;
    if (count == 0) return zb::Fail(Text(msg::kEditNotFound, req.Path, MismatchContext(content, old_text)));
    if (!req.ReplaceAll && count > 1) return zb::Fail(MismatchMultiple(req.Path, count, content, *actual));
    std::string replacement = new_text;
    if (*actual != old_text && *actual != pf::NormalizeQuotes(old_text)) {
      // Found through the escape or blank fallbacks: the new text was
      // escaped the same way.
      auto [decoded, changed] = pf::UnescapeC(new_text);
      if (changed) replacement = std::move(decoded);
    }
    updated = ReplaceAll(content, *actual, replacement, req.ReplaceAll);
    resp.Replacements = static_cast<std::int32_t>(count);
  }
  Hunks h = BuildHunks(content, updated);
  const mode_t mode = S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0644;
  if (Status s = fileops::ReplaceFile(target, updated, mode); !s) {
    return zb::Fail(Wrapped(msg::kEditWrite, s.error()));
  }
  resp.Additions = h.additions;
  resp.Deletions = h.deletions;
  resp.Hunks = std::move(h.hunks);
  return resp;
}

}  // namespace quillnest::filesystem
