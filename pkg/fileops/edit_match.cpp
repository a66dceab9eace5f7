// The match cascade, the refusal texts and the content edit of
// "project.edit".
#include "pkg/fileops/edit_match.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "pkg/fileops/line_feeds.h"
#include "pkg/textdiff/textdiff.h"
#include "zarvo/base/text.h"

namespace quillnest::fileops {

namespace zb = zarvo::base;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The first occurrence of `part` in `text` at or after `from`. The library's
// two-way search: a first byte common in the text (a letter of most lines)
// would stop a byte-then-compare search on nearly every line of a large file.
std::size_t Find(std::string_view text, std::string_view part, std::size_t from = 0) {
  if (from > text.size()) return std::string_view::npos;
  if (part.empty()) return from;
  const void* hit = ::memmem(text.data() + from, text.size() - from, part.data(), part.size());
  return hit == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

bool Contains(std::string_view text, std::string_view part) { return Find(text, part) != std::string_view::npos; }

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = Find(text, from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string WithoutCR(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// The collapsed form alone, for the content: the offsets are found again by
// CollapsedOffset, so a large file needs no table beside it.
std::string Collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (IsBlank(text[i])) {
      out.push_back(' ');
      while (i < text.size() && IsBlank(text[i])) ++i;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// The offset in `text` of the byte that collapsed byte `k` came from;
// text.size() for k at the end.
std::size_t CollapsedOffset(std::string_view text, std::size_t k) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (seen == k) return i;
    ++seen;
    if (IsBlank(text[i])) {
      while (i < text.size() && IsBlank(text[i])) ++i;
    } else {
      ++i;
    }
  }
  return text.size();
}

// The whole line of `content` holding byte `at`.
std::string_view LineAt(std::string_view content, std::size_t at) {
  const std::size_t before = content.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t start = (at == 0 || before == std::string_view::npos) ? 0 : before + 1;
  const std::size_t end = content.find('\n', at);
  return content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The line of `content` holding byte `at`, or when it is longer than
// kEditExcerptBytes that many bytes of it from a little before `at`, cut at
// character boundaries and marked "..." where cut.
std::string ExcerptAt(std::string_view content, std::size_t at) {
  const std::string_view line = LineAt(content, at);
  if (line.size() <= kEditExcerptBytes) return std::string(line);
  const std::size_t line_start = static_cast<std::size_t>(line.data() - content.data());
  constexpr std::size_t kBefore = kEditExcerptBytes / 4;
  std::size_t from =
      std::min(at - line_start > kBefore ? at - line_start - kBefore : 0, line.size() - kEditExcerptBytes);
  std::size_t to = from + kEditExcerptBytes;
  while (from > 0 && from < line.size() && IsContinuationByte(line[from])) ++from;
  while (to < line.size() && to > from && IsContinuationByte(line[to])) --to;
  std::string out;
  if (from > 0) out += "...";
  out += line.substr(from, to - from);
  if (to < line.size()) out += "...";
  return out;
}

}  // namespace

std::string NormalizeQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80') {
      const char c = text[i + 2];
      if (c == '\x9C' || c == '\x9D') {
        out.push_back('"');
        i += 2;
        continue;
      }
      if (c == '\x98' || c == '\x99') {
        out.push_back('\'');
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::pair<std::string, bool> UnescapeC(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return {std::string(text), false};
  std::string out;
  out.reserve(text.size());
  bool decoded = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char repl = 0;
    switch (text[i + 1]) {
      case '"': repl = '"'; break;
      case '\\': repl = '\\'; break;
      case 'n': repl = '\n'; break;
      case 'r': repl = '\r'; break;
      case 't': repl = '\t'; break;
      default: break;
    }
    if (repl == 0) {
      out.push_back('\\');
      continue;
    }
    out.push_back(repl);
    decoded = true;
    ++i;
  }
  if (!decoded) return {std::string(text), false};
  return {std::move(out), true};
}

std::pair<std::string, std::vector<std::size_t>> CollapseWhitespaceWithMap(std::string_view text) {
  std::string out;
  std::vector<std::size_t> map;
  out.reserve(text.size());
  map.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    map.push_back(i);
    if (IsBlank(text[i])) {
      out.push_back(' ');
      while (i < text.size() && IsBlank(text[i])) ++i;
      continue;
    }
    out.push_back(text[i++]);
  }
  return {std::move(out), std::move(map)};
}

std::optional<std::string> FindWhitespaceTolerant(std::string_view content, std::string_view wanted) {
  const std::string want = Collapse(wanted);
  if (want.empty()) return std::nullopt;
  const std::string hay = Collapse(content);
  const std::size_t at = hay.find(want);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = CollapsedOffset(content, at);
  const std::size_t end = CollapsedOffset(content, at + want.size());
  return std::string(content.substr(start, end - start));
}

namespace {

// FindActualString past its first step, for a caller that has already
// looked for the wanted text itself.
std::optional<std::string> FindForgiving(std::string_view content, std::string_view wanted) {
  const std::string quotes = NormalizeQuotes(wanted);
  if (quotes != wanted && Contains(content, quotes)) return quotes;
  auto [decoded, did_decode] = UnescapeC(wanted);
  if (did_decode && Contains(content, decoded)) return decoded;
  if (std::optional<std::string> span = FindWhitespaceTolerant(content, wanted)) return span;
  if (did_decode) return FindWhitespaceTolerant(content, decoded);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FindActualString(std::string_view content, std::string_view wanted) {
  if (Contains(content, wanted)) return std::string(wanted);
  return FindForgiving(content, wanted);
}

std::vector<std::size_t> FindAllIndexes(std::string_view text, std::string_view part) {
  std::vector<std::size_t> out;
  if (part.empty()) return out;
  for (std::size_t pos = Find(text, part); pos != std::string_view::npos; pos = Find(text, part, pos + part.size())) {
    out.push_back(pos);
  }
  return out;
}

std::string GetMismatchContext(std::string_view content) {
  std::string lines;
  std::size_t start = 0;
  for (int n = 1; n <= kMismatchContextLines; ++n) {
    const std::size_t end = content.find('\n', start);
    if (n > 1) lines += '\n';
    lines += fmt::format("{}: {}", n, content.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fmt::format("(first {} lines of file)\n{}", kMismatchContextLines, lines);
}

std::string FmtMismatchMultiple(std::string_view path, std::size_t count, std::string_view content,
                                std::string_view found) {
  std::string entries;
  std::size_t line = 1;
  std::size_t counted_to = 0;
  std::size_t listed = 0;
  for (std::size_t pos = found.empty() ? std::string_view::npos : content.find(found);
       pos != std::string_view::npos && listed < kEditListed; pos = content.find(found, pos + found.size())) {
    line += static_cast<std::size_t>(std::count(content.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                                content.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    counted_to = pos;
    if (!entries.empty()) entries += '\n';
    entries += fmt::format("line {}: {}", line, ExcerptAt(content, pos));
    ++listed;
  }
  if (count > listed) entries += fmt::format(kEditMoreOccurrences, count - listed);
  return fmt::format(kEditMultiple, count, path, entries);
}

zb::Status CheckEditRequest(const EditRequest& req) {
  if (req.overwrite) return {};
  if (WithoutCR(req.old_string).empty()) return zb::Fail(zb::Error(std::string(kEditEmptyOld)));
  if (req.old_string == req.new_string) return zb::Fail(zb::Error(std::string(kEditSameStrings)));
  return {};
}

namespace {

// One stretch of whole lines that the replacements touch, in the old text:
// [begin, end), with the line feeds before it and the replacements in it.
struct Touched {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t feeds_before = 0;
  std::size_t first_hit = 0;
  std::size_t hits = 0;
  std::string old_text;
};

// The stretches of `content` that replacing the spans at `hits` (each `len`
// bytes) changes: from the start of a span's first line to the end of the
// line holding the byte after the span, so a replacement that joins or
// splits lines is seen whole. Stretches that meet are one.
std::vector<Touched> TouchedLines(std::string_view content, const std::vector<std::size_t>& hits, std::size_t take,
                                  std::size_t len) {
  std::vector<Touched> out;
  std::size_t counted_to = 0;
  std::size_t feeds = 0;
  for (std::size_t i = 0; i < take; ++i) {
    const std::size_t at = hits[i];
    const void* before = at == 0 ? nullptr : ::memrchr(content.data(), '\n', at);
    const std::size_t begin =
        before == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(before) - content.data()) + 1;
    const std::size_t after = at + len;
    const std::size_t feed = after < content.size() ? content.find('\n', after) : std::string_view::npos;
    const std::size_t end = feed == std::string_view::npos ? content.size() : feed + 1;
    if (!out.empty() && begin <= out.back().end) {
      out.back().end = std::max(out.back().end, end);
      ++out.back().hits;
      continue;
    }
    feeds += CountLineFeeds(content.substr(counted_to, begin - counted_to));
    counted_to = begin;
    out.push_back({.begin = begin, .end = end, .feeds_before = feeds, .first_hit = i, .hits = 1});
  }
  for (Touched& t : out) t.old_text.assign(content.substr(t.begin, t.end - t.begin));
  return out;
}

}  // namespace

zb::Result<EditOutcome> ApplyEdit(std::string raw, const EditRequest& req) {
  if (zb::Status st = CheckEditRequest(req); !st) return zb::Fail(st.error());
  const bool had_crlf = raw.find("\r\n") != std::string::npos;
  // A file without "\r\n" is compared as it is; no copy is made.
  std::string content = had_crlf ? ReplaceAll(raw, "\r\n", "\n") : std::move(raw);
  raw = std::string();
  std::string new_text = WithoutCR(ReplaceAll(req.new_string, "\r\n", "\n"));
  EditOutcome out;
  if (req.overwrite) {
    out.content = std::move(new_text);
    out.replacements = 1;
    textdiff::Hunks diff = textdiff::BuildHunks(content, out.content);
    out.hunks = std::move(diff.hunks);
    out.additions = diff.added;
    out.deletions = diff.removed;
    if (had_crlf) out.content = ReplaceAll(out.content, "\n", "\r\n");
    return out;
  }
  const std::string wanted = WithoutCR(req.old_string);
  // The exact text is looked for once, all its occurrences together; the
  // forgiving forms only when it is absent.
  std::vector<std::size_t> hits = FindAllIndexes(content, wanted);
  std::string found = wanted;
  if (hits.empty()) {
    std::optional<std::string> forgiven = FindForgiving(content, wanted);
    if (!forgiven) {
      return zb::Fail(
          zb::Error(fmt::format(kEditNotFound, zb::Quote(req.old_string), req.path, GetMismatchContext(content))));
    }
    found = std::move(*forgiven);
    hits = FindAllIndexes(content, found);
  }
  if (hits.size() > 1 && !req.replace_all) {
    return zb::Fail(zb::Error(FmtMismatchMultiple(req.path, hits.size(), content, found)));
  }
  // A match that needed escape decoding or blank tolerance was written
  // in escaped form by the model: its replacement is read the same way.
  if (found != wanted && found != NormalizeQuotes(wanted)) {
    auto [decoded, did_decode] = UnescapeC(new_text);
    if (did_decode) new_text = std::move(decoded);
  }
  const std::size_t take = req.replace_all ? hits.size() : 1;
  // Only the touched lines are kept aside for the diff; the rest of the
  // file is the same before and after and is held once.
  std::vector<Touched> touched = TouchedLines(content, hits, take, found.size());
  if (take == 1) {
    content.replace(hits[0], found.size(), new_text);
    out.content = std::move(content);
  } else {
    out.content.reserve(content.size() - take * found.size() + take * new_text.size());
    std::size_t pos = 0;
    for (std::size_t i = 0; i < take; ++i) {
      out.content.append(content, pos, hits[i] - pos);
      out.content.append(new_text);
      pos = hits[i] + found.size();
    }
    out.content.append(content, pos, std::string::npos);
    content = std::string();
  }
  out.replacements = static_cast<std::int32_t>(take);
  // Each stretch is compared on its own, its hunks moved to the stretch's
  // place in each text: before the first stretch, and between stretches,
  // the two texts hold the same lines.
  const long long delta = static_cast<long long>(new_text.size()) - static_cast<long long>(found.size());
  long long shift = 0;       // bytes the new text has gained before the stretch
  long long line_shift = 0;  // line feeds it has gained
  for (const Touched& t : touched) {
    const long long grown = delta * static_cast<long long>(t.hits);
    const std::string_view now(out.content.data() + static_cast<long long>(t.begin) + shift,
                               static_cast<std::size_t>(static_cast<long long>(t.end - t.begin) + grown));
    textdiff::Hunks diff = textdiff::BuildHunks(t.old_text, now);
    for (domain::FileSystemEditHunk& h : diff.hunks) {
      h.OldStart += static_cast<std::int32_t>(t.feeds_before);
      h.NewStart += static_cast<std::int32_t>(static_cast<long long>(t.feeds_before) + line_shift);
      out.hunks.push_back(std::move(h));
    }
    out.additions += diff.added;
    out.deletions += diff.removed;
    shift += grown;
    line_shift += static_cast<long long>(CountLineFeeds(now)) - static_cast<long long>(CountLineFeeds(t.old_text));
  }
  if (had_crlf) out.content = ReplaceAll(out.content, "\n", "\r\n");
  return out;
}

}  // namespace quillnest::fileops
