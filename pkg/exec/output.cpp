// UTF-8 repair, head-and-tail truncation, exit-code texts and the working
// folder check.
#include "pkg/exec/output.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::exec {

namespace zb = zarvo::base;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool Cont(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return c >= lo && c <= hi; }

// The length of the valid UTF-8 sequence at the start of `s`, 0 when it
// does not begin with one (overlong forms and surrogates are invalid).
std::size_t ValidSequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return s.size() >= 2 && Cont(b(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return s.size() >= 3 && Cont(b(1), lo, hi) && Cont(b(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return s.size() >= 4 && Cont(b(1), lo, hi) && Cont(b(2)) && Cont(b(3)) ? 4 : 0;
  }
  return 0;
}

bool IsCharStart(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::string Note(std::uint64_t cut) { return fmt::format("\n... [{} bytes truncated] ...\n", cut); }

std::string StatReason(const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return fmt::format("stat {}: {}", path, reason);
}

std::string ParentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  p.resize(slash);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::string SanitizeUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = ValidSequence(text.substr(i));
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  bool in_bad_run = false;
  while (i < text.size()) {
    const std::size_t n = ValidSequence(text.substr(i));
    if (n == 0) {
      if (!in_bad_run) out += kReplacement;
      in_bad_run = true;
      ++i;
    } else {
      out.append(text.substr(i, n));
      in_bad_run = false;
      i += n;
    }
  }
  return out;
}

std::pair<std::string, bool> TruncateHeadTail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  const std::size_t half = limit / 2;
  std::size_t head_end = 0;  // the head is text[0, head_end)
  for (std::size_t j = half; j-- > 0;) {
    if (IsCharStart(text[j])) {
      head_end = j;
      break;
    }
  }
  std::size_t tail_start = text.size();
  for (std::size_t j = text.size() - half; j < text.size(); ++j) {
    if (IsCharStart(text[j])) {
      tail_start = j;
      break;
    }
  }
  std::string out(text.substr(0, head_end));
  out += Note(tail_start - head_end);
  out.append(text.substr(tail_start));
  return {std::move(out), true};
}

void HeadTailCapture::Append(std::string_view text) {
  total_ += text.size();
  if (head_.size() < limit_) {
    const std::size_t take = std::min(limit_ - head_.size(), text.size());
    head_.append(text.substr(0, take));
  }
  if (text.size() >= limit_) {
    tail_.assign(text.substr(text.size() - limit_));
    return;
  }
  tail_.append(text);
  // Trimmed in steps of at least limit_ bytes, so the copying stays linear.
  if (tail_.size() > 2 * limit_) tail_.erase(0, tail_.size() - limit_);
}

std::pair<std::string, bool> HeadTailCapture::Final() const {
  if (total_ <= limit_) return {head_, false};
  // The full text is head_, an unseen middle, then tail_; the head's and
  // the tail's windows lie inside them.
  const std::size_t half = limit_ / 2;
  std::size_t head_end = 0;
  for (std::size_t j = half; j-- > 0;) {
    if (IsCharStart(head_[j])) {
      head_end = j;
      break;
    }
  }
  const std::uint64_t tail_base = total_ - tail_.size();  // the full text's index of tail_[0]
  std::uint64_t tail_start = total_;
  for (std::uint64_t j = total_ - half; j < total_; ++j) {
    if (IsCharStart(tail_[static_cast<std::size_t>(j - tail_base)])) {
      tail_start = j;
      break;
    }
  }
  std::string out = head_.substr(0, head_end);
  out += Note(tail_start - head_end);
  out.append(tail_, static_cast<std::size_t>(tail_start - tail_base));
  return {std::move(out), true};
}

std::string InterpretExitCode(int code) {
  switch (code) {
    case 0: return "success";
    case 1: return "general error";
    case 2: return "misuse of shell builtin";
    case 126: return "command not executable";
    case 127: return "command not found";
    case 128: return "invalid exit argument";
    case 130: return "interrupted (Ctrl+C)";
    case 137: return "killed (SIGKILL)";
    case 139: return "segmentation fault";
    default: break;
  }
  if (code > 128) return fmt::format("fatal signal {}", code - 128);
  return {};
}

zb::Result<ShellDir> ResolveShellDir(const std::string& dir) {
  if (dir.empty()) return ShellDir{};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return zb::Fail(zb::Errorf("dir {} does not exist", zb::Quote(dir)));
    return zb::Fail(zb::Errorf("dir {}: {}", zb::Quote(dir), StatReason(dir, errno)));
  }
  if (S_ISDIR(st.st_mode)) return ShellDir{dir, {}};
  const std::string parent = ParentOf(dir);
  if (::stat(parent.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return zb::Fail(zb::Errorf("dir {} is a file and parent {} does not exist", zb::Quote(dir), zb::Quote(parent)));
    }
    return zb::Fail(
        zb::Errorf("dir {} is a file and parent {}: {}", zb::Quote(dir), zb::Quote(parent), StatReason(parent, errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return zb::Fail(zb::Errorf("dir {} is a file and parent {} is not a directory", zb::Quote(dir), zb::Quote(parent)));
  }
  return ShellDir{parent, fmt::format("[quillnest diagnostic: Dir {} is a file; ran in parent {}]", zb::Quote(dir),
                                      zb::Quote(parent))};
}

std::string FormatDuration(std::int64_t ms) {
  if (ms < 1000) return fmt::format("{}ms", ms);
  const std::int64_t h = ms / 3600000;
  const std::int64_t m = ms / 60000 % 60;
  const std::int64_t s = ms / 1000 % 60;
  const std::int64_t frac = ms % 1000;
  std::string sec = std::to_string(s);
  if (frac != 0) {
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return sec + "s";
}

}  // namespace quillnest::exec
