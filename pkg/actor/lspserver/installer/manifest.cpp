// Manifest validation and asset selection.
#include "pkg/actor/lspserver/installer/manifest.h"

#include <fmt/format.h>

#include "pkg/actor/lspserver/installer/errors.h"
#include "pkg/archive/safe_name.h"
#include "zarvo/base/text.h"

namespace quillnest::lspserver::installer {

namespace zb = zarvo::base;

namespace {

// No separator, space or non-ASCII character is in the set, so a tool name is a single path
// component.
constexpr std::string_view kToolAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";

bool Blank(std::string_view s) { return zb::TrimSpace(s).empty(); }

// Go's strconv.QuoteRune: the rune in single quotes, escaped as Go would.
std::string QuoteRune(char32_t r) {
  // Quote works for double-quoted strings: it leaves ' alone and escapes ". A rune literal needs
  // the reverse, so both are handled before Quote is used.
  if (r == U'\'') return R"('\'')";
  if (r == U'"') return "'\"'";
  std::string utf8;
  zb::AppendRune(utf8, r);
  std::string quoted = zb::Quote(utf8);  // "..." with Go escapes
  // Swaps the double quotes around the escaped text for single ones.
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Go's url.Parse refuses control characters anywhere; an http(s) address
// also needs its scheme before the first ":".
bool IsHTTPURL(std::string_view url) {
  // Unsigned, because a byte from 0x80 up would be negative as a signed char and be refused as a
  // control character.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  const std::size_t colon = url.find(':');
  // "example.com" ends here, having no scheme at all.
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  return zb::EqualFoldAscii(scheme, "http") || zb::EqualFoldAscii(scheme, "https");
}

}  // namespace

// Splits at either separator: "tools//gopls" and "tools\gopls" both give "tools" and "gopls".
std::vector<std::string> DirComponents(std::string_view dir) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : dir) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next component
      // is collected.
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last component has no separator behind it; after a trailing one, cur is empty and nothing
  // is added.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

Status ValidateRelativeDir(std::string_view dir) {
  // Comes before the split, so "//" is reported as not relative rather than as empty.
  if (!dir.empty() && (dir.front() == '/' || dir.front() == '\\')) {
    return zb::Fail(zb::Errorf(kFmtNotRelative, zb::Quote(dir)));
  }
  // Refuses drive forms such as "C:x", which do not start with a separator.
  if (dir.find(':') != std::string_view::npos) return zb::Fail(zb::Errorf(kFmtColon, zb::Quote(dir)));
  const std::vector<std::string> parts = DirComponents(dir);
  if (parts.empty()) return zb::Fail(std::string(kErrEmptyRelative));
  for (const std::string& p : parts) {
    // Whole components are compared, so a name like "a..b" stays valid.
    if (p == "." || p == "..") return zb::Fail(zb::Errorf(kFmtDotComponents, zb::Quote(dir)));
  }
  return {};
}

Status ValidateSHA256(std::string_view digest) {
  if (digest.size() != 64) return zb::Fail(zb::Errorf(kFmtSHA256Length, zb::Quote(digest), 64));
  for (char c : digest) {
    if (IsHex(c)) continue;
    // The hexadecimal decoder's own message for the first bad byte.
    const auto byte = static_cast<unsigned char>(c);
    // For "g" the message ends in: U+0067 'g'.
    const std::string cause =
        fmt::format("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned>(byte), QuoteRune(byte));
    return zb::Fail(zb::Errorf(kFmtSHA256Hex, zb::Quote(digest), cause));
  }
  return {};
}

Status ValidateInstallName(std::string_view name) {
  if (Blank(name)) return zb::Fail(std::string(kErrInstallNameEmpty));
  Result<std::string> safe = archive::SafeName(name);
  if (!safe) return zb::Fail(zb::Wrapf(safe.error(), kFmtInstallName, zb::Quote(name), safe.error().Text()));
  // Only names already in normal form pass, so the name that was checked is exactly the name later
  // code sees.
  if (*safe != name) return zb::Fail(zb::Errorf(kFmtInstallNameNormal, zb::Quote(name), zb::Quote(*safe)));
  return {};
}

Status Asset::Validate() const {
  if (Blank(GOOS)) return zb::Fail(std::string(kErrGOOSRequired));
  if (Blank(GOARCH)) return zb::Fail(std::string(kErrGOARCHRequired));
  if (!IsHTTPURL(URL)) return zb::Fail(zb::Errorf(kFmtAssetURL, zb::Quote(URL)));
  if (Status st = ValidateSHA256(SHA256); !st) return st;
  if (Kind == kKindRaw || Kind == kKindZip || Kind == kKindTarGz) {
    // Tests for empty, not blank: a name of spaces goes on to ValidateInstallName and is refused
    // there.
    if (!InstallName.empty()) return ValidateInstallName(InstallName);
    return {};
  }
  if (Kind == kKindGzip) {
    // Caught here first so that gzip gets its own message instead of the general one for empty
    // names.
    if (Blank(InstallName)) return zb::Fail(std::string(kErrGzipInstallName));
    return ValidateInstallName(InstallName);
  }
  return zb::Fail(zb::Errorf(kFmtUnsupportedKind, zb::Quote(Kind)));
}

Status Manifest::Validate() const {
  if (Blank(Tool)) return zb::Fail(std::string(kErrToolRequired));
  for (std::string_view rest = Tool; !rest.empty();) {
    const zb::DecodedRune d = zb::DecodeRune(rest);
    // One byte long and in the alphabet; an invalid byte may also decode with size 1 but is not in
    // the set.
    const bool ok = d.size == 1 && kToolAlphabet.find(rest.front()) != std::string_view::npos;
    if (!ok) return zb::Fail(zb::Errorf(kFmtToolCharacter, zb::Quote(Tool), QuoteRune(d.rune)));
    rest.remove_prefix(static_cast<std::size_t>(d.size));
  }
  if (Blank(Version)) return zb::Fail(std::string(kErrVersionRequired));
  if (Assets.empty()) return zb::Fail(std::string(kErrNoAssets));
  if (Status st = ValidateRelativeDir(InstallDir); !st) {
    // Wrapf keeps the inner error reachable through Cause().
    return zb::Fail(zb::Wrapf(st.error(), kFmtInstallDir, st.error().Text()));
  }
  for (std::size_t i = 0; i < Assets.size(); ++i) {
    // Stops at the first bad asset, so a manifest with several reports the lowest index.
    if (Status st = Assets[i].Validate(); !st) return zb::Fail(zb::Wrapf(st.error(), kFmtAsset, i, st.error().Text()));
  }
  return {};
}

Result<Asset> Manifest::Select(std::string_view goos, std::string_view goarch) const {
  const Asset* best = nullptr;
  // One worse than the worst real score, 3, so the first match of any sort is taken.
  int best_score = 4;
  for (const Asset& a : Assets) {
    int score = -1;
    if (a.GOOS == goos && a.GOARCH == goarch) {
      score = 0;
    } else if (a.GOOS == goos && a.GOARCH == "*") {
      score = 1;
    } else if (a.GOOS == "*" && a.GOARCH == goarch) {
      score = 2;
    } else if (a.GOOS == "*" && a.GOARCH == "*") {
      score = 3;
    }
    // Strictly less, so of two equal scores the earlier asset is kept.
    if (score >= 0 && score < best_score) best = &a, best_score = score;
  }
  // Returns a copy, which stays valid independently of the manifest.
  if (best) return *best;
  std::string available;
  for (const Asset& a : Assets) {
    if (!available.empty()) available += ", ";
    available += a.GOOS + "/" + a.GOARCH;
  }
  return zb::Fail(zb::Errorf(kFmtNoAsset, Tool, goos, goarch, available));
}

}  // namespace quillnest::lspserver::installer
