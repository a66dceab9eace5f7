/*
 * Decides which document names are acceptable and turns names into clean relative paths by text
 * alone, without looking at a file system. CleanName does the folding; JoinPath builds on it, and
 * ValidateName uses it to spot names that reduce to nothing. ValidateName does not return a
 * cleaned name, so a caller that needs one must call CleanName itself. "/" and "\" both separate
 * segments, except in TrimSlashes, which removes "/" alone.
 */
#include "pkg/persist/name.h"

#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "pkg/persist/errors.h"
#include "zarvo/base/text.h"

namespace quillnest::persist {

using zarvo::base::Error;
using zarvo::base::Quote;
using zarvo::base::Status;

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string_view TrimSlashes(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

std::string BackupStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills our own tm, where gmtime would share one static buffer between threads.
  gmtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

bool IsHostAbsolute(std::string_view n) {
  // The separator after the colon is required, so "x:y" stays an ordinary name.
  if (n.size() >= 3 && IsAsciiLetter(n[0]) && n[1] == ':' && IsSep(n[2])) return true;
  return n.size() >= 2 && IsSep(n[0]) && IsSep(n[1]);
}

std::string CleanName(std::string_view name) {
  bool rooted = !name.empty() && IsSep(name.front());
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // "<=" also visits the empty segment after a trailing separator, and the single one of an empty
  // name; both are dropped.
  while (i <= name.size()) {
    std::size_t j = i;
    while (j < name.size() && !IsSep(name[j])) ++j;
    std::string_view seg = name.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      // A kept ".." must not be folded by the next one: "a/../../x" pops "a", keeps the second
      // ".." and gives "../x". In a rooted path there is nothing above, so "/../a" gives "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result.append(out[k]);
  }
  if (result.empty()) result.push_back('.');  // not `= "."`: g++ 12 -O3 warns falsely on it
  return result;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanName(b);
  if (b.empty()) return CleanName(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return CleanName(joined);
}

Status ValidateName(std::string_view name) {
  if (name.empty()) return zarvo::base::Fail(std::string(msg::kNameEmpty));
  // Comes before the leading-separator check, which a share path would also fail, so that it gets
  // the more exact message.
  if (IsHostAbsolute(name)) return zarvo::base::Fail(fmt::format(msg::kNameAbsolute, Quote(name)));
  if (IsSep(name.front())) return zarvo::base::Fail(fmt::format(msg::kNameRootRelative, Quote(name)));
  // "a/.." ends here, before the ".." check below; "../x" does not clean to "." and goes on to it.
  if (CleanName(name) == ".") return zarvo::base::Fail(fmt::format(msg::kNameBaseDir, Quote(name)));
  // The raw segments, not the cleaned ones: "a/../b" stays inside the store
  // but is refused all the same, so a name never means two paths.
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = i;
    while (j < name.size() && !IsSep(name[j])) ++j;
    if (name.substr(i, j - i) == "..") {
      return zarvo::base::Fail(fmt::format(msg::kNameTraversal, Quote(name)));
    }
    i = j + 1;
  }
  return {};
}

Status ValidatePrefix(std::string_view prefix) {
  if (prefix.empty()) return {};
  return ValidateName(prefix);
}

}  // namespace quillnest::persist
