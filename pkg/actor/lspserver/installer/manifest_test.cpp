// Manifest validation texts and asset selection.
#include "pkg/actor/lspserver/installer/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quillnest::lspserver::installer {
namespace {

// Valid in length and alphabet, though it belongs to no file; nothing is downloaded in these
// tests.
const std::string kDigest(64, 'a');

// The starting point of the validation tests. It must itself be valid, or the cases would report
// its fault instead of the one they introduce; the case "valid" checks that.
Manifest Valid() {
  return Manifest{.Tool = "pyright",
                  .Version = "1.1.413",
                  .Assets = {Asset{.GOOS = "*",
                                   .GOARCH = "*",
                                   .URL = "https://registry.example/pyright/-/pyright-1.1.413.tgz",
                                   .SHA256 = kDigest,
                                   .Kind = "tar.gz",
                                   .StripTopLevel = true}},
                  .InstallDir = "pyright/1.1.413"};
}

// Turns success into an empty text, so valid and invalid manifests can share one comparison.
std::string ErrorOf(const Manifest& m) {
  Status st = m.Validate();
  return st ? "" : st.error().Text();
}

// One change to a valid manifest and the complete message it must cause.
struct ValidateCase {
  std::string name;
  // Edits the manifest in place and runs on a fresh copy, so cases cannot influence each other.
  std::function<void(Manifest&)> change;
  std::string want;  // "" means valid
  // CTest names each case after what gtest prints for it: the name, not
  // the struct's bytes, which hold addresses that change with every run.
  friend void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }
};

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, GivesTheFixedText) {
  Manifest m = Valid();
  GetParam().change(m);
  // Compares the full text, so a changed word, quote or prefix in errors.h fails here.
  EXPECT_EQ(ErrorOf(m), GetParam().want);
}

// Several cases pin the order of the checks as well as the texts. "  " is a missing tool while "
// pyright" has a bad character, and "//" is not relative while "" is empty. The names become part
// of the gtest names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Manifests, ValidateTest,
    ::testing::Values(
        ValidateCase{"valid", [](Manifest&) {}, ""},
        ValidateCase{"blank_tool", [](Manifest& m) { m.Tool = "  "; }, "installer: manifest tool is required"},
        ValidateCase{"tool_space", [](Manifest& m) { m.Tool = "py right"; },
                     "installer: manifest tool \"py right\" contains unsupported character ' '"},
        ValidateCase{"tool_leading_space", [](Manifest& m) { m.Tool = " pyright"; },
                     "installer: manifest tool \" pyright\" contains unsupported character ' '"},
        ValidateCase{"tool_slash", [](Manifest& m) { m.Tool = "a/b"; },
                     "installer: manifest tool \"a/b\" contains unsupported character '/'"},
        ValidateCase{"tool_non_ascii", [](Manifest& m) { m.Tool = "py\xc3\xa9"; },
                     "installer: manifest tool \"py\xc3\xa9\" contains unsupported character '\xc3\xa9'"},
        ValidateCase{"blank_version", [](Manifest& m) { m.Version = "   "; },
                     "installer: manifest version is required"},
        ValidateCase{"no_assets", [](Manifest& m) { m.Assets.clear(); }, "installer: manifest has no assets"},
        ValidateCase{"dir_dotdot", [](Manifest& m) { m.InstallDir = "a/../b"; },
                     "installer: manifest install dir: \"a/../b\" must not contain . or .. components"},
        ValidateCase{"dir_empty", [](Manifest& m) { m.InstallDir = ""; },
                     "installer: manifest install dir: must be a non-empty relative path"},
        ValidateCase{"dir_two_slashes", [](Manifest& m) { m.InstallDir = "//"; },
                     "installer: manifest install dir: \"//\" must be a relative path"},
        ValidateCase{"dir_backslash_root", [](Manifest& m) { m.InstallDir = "\\x"; },
                     "installer: manifest install dir: \"\\\\x\" must be a relative path"},
        ValidateCase{"dir_drive", [](Manifest& m) { m.InstallDir = "C:x"; },
                     "installer: manifest install dir: \"C:x\" must not contain ':'"},
        ValidateCase{"dir_doubled_slash_ok", [](Manifest& m) { m.InstallDir = "tools//gopls"; }, ""},
        ValidateCase{"dir_backslash_ok", [](Manifest& m) { m.InstallDir = "tools\\gopls"; }, ""},
        ValidateCase{"goos", [](Manifest& m) { m.Assets[0].GOOS = ""; },
                     "installer: manifest asset 0: goos is required"},
        ValidateCase{"goarch", [](Manifest& m) { m.Assets[0].GOARCH = " "; },
                     "installer: manifest asset 0: goarch is required"},
        ValidateCase{"ftp", [](Manifest& m) { m.Assets[0].URL = "ftp://h/x"; },
                     "installer: manifest asset 0: asset url \"ftp://h/x\" must be an http(s) URL"},
        ValidateCase{"bare_host", [](Manifest& m) { m.Assets[0].URL = "example.com"; },
                     "installer: manifest asset 0: asset url \"example.com\" must be an http(s) URL"},
        ValidateCase{"capital_scheme_ok", [](Manifest& m) { m.Assets[0].URL = "HTTPS://h/x"; }, ""},
        ValidateCase{"upper_digest_ok", [](Manifest& m) { m.Assets[0].SHA256 = std::string(64, 'A'); }, ""},
        ValidateCase{"short_digest", [](Manifest& m) { m.Assets[0].SHA256 = "abc"; },
                     "installer: manifest asset 0: sha256 \"abc\" must be 64 hex characters"},
        ValidateCase{"bad_hex", [](Manifest& m) { m.Assets[0].SHA256 = std::string(63, 'a') + "g"; },
                     "installer: manifest asset 0: sha256 \"" + std::string(63, 'a') +
                         "g\" is not valid hex: encoding/hex: invalid byte: U+0067 'g'"},
        ValidateCase{"second_asset_index",
                     [](Manifest& m) {
                       // The copy keeps asset 0 valid, so the expected index 1 shows that the loop
                       // went past it. push_back may take an element of its own vector, even when
                       // it has to grow.
                       m.Assets.push_back(m.Assets[0]);
                       // Proper hex but two characters long, so it fails on length before any
                       // digit is looked at.
                       m.Assets[1].SHA256 = "00";
                     },
                     "installer: manifest asset 1: sha256 \"00\" must be 64 hex characters"},
        ValidateCase{"gzip_without_name",
                     [](Manifest& m) {
                       m.Assets[0].Kind = "gzip";
                       // Spaces rather than an empty string: a blank name must get the gzip
                       // message too, not the one from ValidateInstallName.
                       m.Assets[0].InstallName = "  ";
                     },
                     "installer: manifest asset 0: install name is required for gzip assets"},
        ValidateCase{"raw_without_name_ok", [](Manifest& m) { m.Assets[0].Kind = "raw"; }, ""},
        ValidateCase{"tgz", [](Manifest& m) { m.Assets[0].Kind = "tgz"; },
                     "installer: manifest asset 0: unsupported archive kind \"tgz\""},
        ValidateCase{"capital_kind", [](Manifest& m) { m.Assets[0].Kind = "TAR.GZ"; },
                     "installer: manifest asset 0: unsupported archive kind \"TAR.GZ\""},
        ValidateCase{"name_backslash", [](Manifest& m) { m.Assets[0].InstallName = "bin\\tool"; },
                     "installer: manifest asset 0: install name \"bin\\\\tool\" normalizes to \"bin/tool\""},
        ValidateCase{"name_trailing_slash", [](Manifest& m) { m.Assets[0].InstallName = "bin/"; },
                     "installer: manifest asset 0: install name \"bin/\" normalizes to \"bin\""},
        ValidateCase{"name_parent", [](Manifest& m) { m.Assets[0].InstallName = "../x"; },
                     "installer: manifest asset 0: install name \"../x\": archive entry name contains parent "
                     "traversal: \"../x\""},
        ValidateCase{"name_ok", [](Manifest& m) { m.Assets[0].InstallName = "bin/tool"; }, ""}),
    [](const auto& info) { return info.param.name; });

TEST(ManifestTest, DirFailureKeepsItsCause) {
  Manifest m = Valid();
  // The parent component is the last one here, with no separator behind it, so it is the split's
  // final step that has to deliver it.
  m.InstallDir = "a/..";
  Status st = m.Validate();
  ASSERT_FALSE(st);
  // Fatal on failure, because the next line dereferences the pointer.
  ASSERT_NE(st.error().Cause(), nullptr);
  // The cause is the bare message of ValidateRelativeDir, without the "installer: manifest install
  // dir:" in front that the outer text has.
  EXPECT_EQ(st.error().Cause()->Text(), "\"a/..\" must not contain . or .. components");
}

// A list of asset platforms, the platform asked for, and the position of the asset that must win.
struct SelectCase {
  std::string name;
  // Pairs of GOOS and GOARCH in manifest order; the order matters because it settles ties.
  std::vector<std::pair<std::string, std::string>> platforms;
  std::string goos, goarch;
  int want;  // index of the chosen asset, -1 for none
  // CTest names each case after what gtest prints for it: the name, not
  // the struct's bytes, which hold addresses that change with every run.
  friend void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }
};

class SelectTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectTest, PicksTheBestFit) {
  // Version, folder and digests stay empty: Select does not validate, so only the platforms count.
  Manifest m{.Tool = "t"};
  for (std::size_t i = 0; i < GetParam().platforms.size(); ++i) {
    // The URL carries the asset's index. It is what tells two assets with the same platform apart,
    // as in "first_exact".
    m.Assets.push_back(Asset{.GOOS = GetParam().platforms[i].first,
                             .GOARCH = GetParam().platforms[i].second,
                             .URL = "https://h/" + std::to_string(i)});
  }
  Result<Asset> got = m.Select(GetParam().goos, GetParam().goarch);
  // A negative index stands for "no asset fits"; returning here also keeps got from being
  // dereferenced without a value.
  if (GetParam().want < 0) {
    EXPECT_FALSE(got);
    return;
  }
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->URL, "https://h/" + std::to_string(GetParam().want));
}

// Traced with the scores in Select, lowest wins: "wildcard_os" gives none, 3 and 1, so index 2;
// "os_beats_arch" gives 2 and 1, so index 1; "first_exact" gives 0 twice and the earlier one
// stays; "any" gives none and 3, so index 1; "none" has no score at all and must fail.
INSTANTIATE_TEST_SUITE_P(
    Assets, SelectTest,
    ::testing::Values(
        SelectCase{"wildcard_os", {{"linux", "amd64"}, {"*", "*"}, {"windows", "*"}}, "windows", "amd64", 2},
        SelectCase{"os_beats_arch", {{"*", "amd64"}, {"windows", "*"}}, "windows", "amd64", 1},
        SelectCase{"first_exact", {{"linux", "amd64"}, {"linux", "amd64"}}, "linux", "amd64", 0},
        SelectCase{"any", {{"darwin", "arm64"}, {"*", "*"}}, "linux", "amd64", 1},
        SelectCase{"none", {{"darwin", "arm64"}}, "linux", "amd64", -1}),
    [](const auto& info) { return info.param.name; });

TEST(ManifestTest, NoFittingAssetNamesEveryAsset) {
  // The second asset has a wildcard architecture, which still does not help: its system is darwin,
  // and windows is asked for.
  Manifest m{.Tool = "clangd",
             .Assets = {Asset{.GOOS = "linux", .GOARCH = "amd64"}, Asset{.GOOS = "darwin", .GOARCH = "*"}}};
  Result<Asset> got = m.Select("windows", "arm64");
  ASSERT_FALSE(got);
  // The list keeps manifest order and prints the wildcard as written, so the reader sees what the
  // manifest really offers.
  EXPECT_EQ(got.error().Text(),
            "installer: tool clangd has no asset for windows/arm64 (available: linux/amd64, darwin/*)");
}

}  // namespace
}  // namespace quillnest::lspserver::installer
