// Path normalising and containment.
#include "pkg/util/path.h"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "pkg/util/internal/path_rules.h"
#include "zarvo/base/text.h"

namespace quillnest::util {

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the drive ("C:") or share ("\\host\share") prefix, as Windows
// reads it.
std::size_t VolumeNameLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && IsLetter(p[0])) return 2;
  const std::size_t l = p.size();
  if (l >= 5 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2]) && p[2] != '.') {
    for (std::size_t n = 3; n < l - 1; ++n) {
      if (!IsSep(p[n])) continue;
      ++n;
      if (IsSep(p[n]) || p[n] == '.') break;
      while (n < l && !IsSep(p[n])) ++n;
      return n;
    }
  }
  return 0;
}

std::string StripOneSlash(std::string p) {
  if (p.ends_with('/')) p.pop_back();
  return p;
}

}  // namespace

std::string NormalizePath(std::string_view path) {
  if (path.empty()) return "";
  // The drive or share stays as it is; the rest is cleaned once both
  // separators read as "/".
  const std::size_t vol_len = VolumeNameLen(path);
  std::string volume(path.substr(0, vol_len));
  std::string rest(path.substr(vol_len));
  std::replace(volume.begin(), volume.end(), '\\', '/');
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return volume + CleanSlashPath(rest);
}

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string ExpandUserPath(std::string_view path, std::string_view home) {
  const bool at_home = path == "~" || path.starts_with("~/");
  if (!at_home || !home.starts_with('/')) return CleanSlashPath(path);
  return CleanSlashPath(std::string(home) + std::string(path.substr(1)));
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return {};
  return std::string(home);
}

namespace internal {

bool IsSubPathLexical(std::string path, std::string base) {
  path = StripOneSlash(std::move(path));
  base = StripOneSlash(std::move(base));
  if (path == base) return false;
  return (path + "/").starts_with(base + "/");
}

bool PathWithinLexical(std::string path, std::string root, bool fold_case) {
  path = StripOneSlash(std::move(path));
  root = StripOneSlash(std::move(root));
  if (path == root || (path + "/").starts_with(root + "/")) return true;
  if (!fold_case) return false;
  const std::string p = FoldCase(path);
  const std::string r = FoldCase(root);
  return p == r || (p + "/").starts_with(r + "/");
}

std::string FoldCase(std::string_view text) {
  // Built once and kept for the life of the process: towlower_l needs a
  // locale that knows all of Unicode, whatever the process's own locale is.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const zarvo::base::DecodedRune r = zarvo::base::DecodeRune(text);
    if (r.rune == zarvo::base::kRuneError && r.size == 1) {
      out += text.front();  // an invalid byte stays as it is
    } else {
      char32_t lower = r.rune;
      if (utf8 != static_cast<locale_t>(nullptr)) {
        lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.rune), utf8));
      } else if (r.rune >= U'A' && r.rune <= U'Z') {
        lower = r.rune - U'A' + U'a';
      }
      zarvo::base::AppendRune(out, lower);
    }
    text.remove_prefix(static_cast<std::size_t>(r.size));
  }
  return out;
}

std::string Resolve(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::filesystem::path native(slashed);
  if (!native.is_absolute()) return NormalizePath(path);
  // Links are followed before ".." is applied, as the system does when it
  // opens the path: "root/link/../x" lies beside the link's target.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(native, ec);
  if (ec) return NormalizePath(path);
  return NormalizePath(real.generic_string());
}

bool FoldsCase(const std::string& root) {
#if defined(_WIN32) || defined(__APPLE__)
  constexpr bool kUsual = true;
#else
  constexpr bool kUsual = false;
#endif
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return kUsual;
  // Swap the case of the last element that has a letter, and see whether
  // the file system finds the same folder under that name.
  std::string variant = root;
  std::size_t end = variant.size();
  while (end > 0) {
    const std::size_t slash = variant.rfind('/', end - 1);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    auto first = variant.begin() + static_cast<std::ptrdiff_t>(begin);
    auto last = variant.begin() + static_cast<std::ptrdiff_t>(end);
    if (std::any_of(first, last, IsLetter)) {
      std::transform(first, last, first, [](char c) {
        if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
        return c;
      });
      struct stat other {};
      if (::stat(variant.c_str(), &other) != 0) return false;
      return other.st_dev == st.st_dev && other.st_ino == st.st_ino;
    }
    if (slash == std::string::npos) break;
    end = slash;
  }
  return kUsual;
}

}  // namespace internal

bool IsSubPath(std::string_view path, std::string_view base) {
  return internal::IsSubPathLexical(internal::Resolve(path), internal::Resolve(base));
}

bool PathWithin(std::string_view path, std::string_view root) {
  if (path.empty() || root.empty()) return false;
  const std::string p = internal::Resolve(path);
  const std::string r = internal::Resolve(root);
  return internal::PathWithinLexical(p, r, internal::FoldsCase(r));
}

}  // namespace quillnest::util
