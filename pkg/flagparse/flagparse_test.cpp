#include "pkg/flagparse/flagparse.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillnest::flagparse {
namespace {

namespace zs = zarvo::schema;

using Words = std::vector<std::string>;

struct RmArgs {
  bool Recursive = false;
  bool Force = false;
  std::string Path;
};
ZARVO_RECORD(RmArgs, "test", ZARVO_FIELD(Recursive, "Recursive", R"(flag:"r,recursive")"),
             ZARVO_FIELD(Force, "Force", R"(flag:"f,force")"), ZARVO_FIELD(Path, "Path", ""));

struct GrepArgs {
  bool IgnoreCase = false;
  std::int32_t Context = 0;
  std::string Glob{};
  std::int32_t HeadLimit = 0;
  std::string OutputMode{};
  std::string Pattern{};
  std::string Path{};
};
ZARVO_RECORD(GrepArgs, "test", ZARVO_FIELD(IgnoreCase, "IgnoreCase", R"(flag:"i,ignore-case")"),
             ZARVO_FIELD(Context, "Context", R"(flag:"C,context")"),
             ZARVO_FIELD(Glob, "Glob", R"(flag:"glob,include")"),
             ZARVO_FIELD(HeadLimit, "HeadLimit", R"(flag:"head-limit")"),
             ZARVO_FIELD(OutputMode, "OutputMode", R"(flag:"output-mode")"), ZARVO_FIELD(Pattern, "Pattern", ""),
             ZARVO_FIELD(Path, "Path", ""));

// Every kind setField fills, plus a private option, an ignored field and
// one of a kind it cannot fill.
struct Kinds {
  bool B = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  zs::Int I;
  std::uint8_t U8 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  zs::Uint U;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  std::vector<std::string> L;
  std::map<std::string, std::string> M;
  std::string secret;
  bool hidden = false;
  std::string Skipped;
  std::string Pos;
};
ZARVO_RECORD(Kinds, "test", ZARVO_FIELD(B, "B", R"(flag:"b")"), ZARVO_FIELD(I8, "I8", R"(flag:"int8")"),
             ZARVO_FIELD(I16, "I16", R"(flag:"int16")"), ZARVO_FIELD(I32, "I32", R"(flag:"int32")"),
             ZARVO_FIELD(I64, "I64", R"(flag:"int64")"), ZARVO_FIELD(I, "I", R"(flag:"int")"),
             ZARVO_FIELD(U8, "U8", R"(flag:"uint8")"), ZARVO_FIELD(U32, "U32", R"(flag:"uint32")"),
             ZARVO_FIELD(U64, "U64", R"(flag:"uint64")"), ZARVO_FIELD(U, "U", R"(flag:"uint")"),
             ZARVO_FIELD(F32, "F32", R"(flag:"float32")"), ZARVO_FIELD(F64, "F64", R"(flag:"float64")"),
             ZARVO_FIELD(S, "S", R"(flag:"s, str ,")"), ZARVO_FIELD(L, "L", R"(flag:"l,list")"),
             ZARVO_FIELD(M, "M", R"(flag:"map")"), ZARVO_FIELD(secret, "secret", R"(flag:"secret")"),
             ZARVO_FIELD(hidden, "hidden", R"(flag:"x,hidden")"), ZARVO_FIELD(Skipped, "Skipped", R"(flag:"-")"),
             ZARVO_FIELD(Pos, "Pos", ""));

// Two fields claiming the same names: a later short name wins, and an
// alias beats another field's primary long name.
struct Claims {
  bool A = false;
  bool B = false;
};
ZARVO_RECORD(Claims, "test", ZARVO_FIELD(A, "A", R"(flag:"a,x,first,second")"),
             ZARVO_FIELD(B, "B", R"(flag:"x,second,first")"));

TEST(FlagSplitTest, SplitsWithShellQuoting) {
  struct Case {
    std::string line;
    Words want;
  };
  const std::vector<Case> cases = {
      {"rm -rf  a\tb\nc\rd", {"rm", "-rf", "a", "b", "c", "d"}},
      {R"(echo 'a "b\c')", {"echo", R"(a "b\c)"}},
      {R"(echo "say \"hi\"")", {"echo", R"(say "hi")"}},
      {R"(echo "a\nb")", {"echo", R"(a\nb)"}},
      {R"(echo "\\ \$ \` x\y")", {"echo", R"(\ $ ` x\y)"}},
      {"echo \"a\\\nb\"", {"echo", "a\nb"}},
      {R"(dir C:\Users\me\file.txt)", {"dir", R"(C:\Users\me\file.txt)"}},
      {R"(a"b"'c'd)", {"abcd"}},
      {R"(cmd "")", {"cmd"}},
      {R"(cmd '' "")", {"cmd"}},
      {"", {}},
      {" \t\r\n ", {}},
  };
  for (const Case& c : cases) {
    auto got = SplitArgs(c.line);
    ASSERT_TRUE(got) << c.line << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(FlagSplitTest, OpenQuoteFails) {
  for (std::string_view line : {R"(echo "abc)", "echo 'abc", R"(echo "a\")"}) {
    auto got = SplitArgs(line);
    ASSERT_FALSE(got) << line;
    EXPECT_EQ(got.error().Text(), kErrUnbalancedQuotes);
  }
}

TEST(FlagParseTest, RmOptions) {
  struct Case {
    Words words;
    bool recursive, force;
    std::string path;
    Words warnings;
  };
  const std::vector<Case> cases = {
      {{"-rf", "dir"}, true, true, "dir", {}},
      {{"-r", "--force", "dir"}, true, true, "dir", {}},
      {{"--recursive=false", "-f", "dir"}, false, true, "dir", {}},
      {{"--recursive=yes"}, true, false, "", {}},
      {{"dir", "-r"}, true, false, "dir", {"flag -r after positional argument"}},
      {{"dir", "--force"}, false, true, "dir", {"flag --force after positional argument"}},
      {{"--", "-r"}, false, false, "-r", {}},
      {{"-", "x"}, false, false, "-", {}},
      {{"--r", "dir"}, false, false, "dir", {"unknown flag --r"}},
      {{"--verbose", "dir"}, false, false, "dir", {"unknown flag --verbose"}},
      {{"-rvf", "dir"}, true, true, "dir", {"unknown flag -v"}},
      {{"a", "b", "c"}, false, false, "a", {}},
  };
  for (const Case& c : cases) {
    RmArgs args;
    auto got = Parse(&args, c.words);
    ASSERT_TRUE(got) << c.words.front() << ": " << got.error().Text();
    EXPECT_EQ(args.Recursive, c.recursive) << c.words.front();
    EXPECT_EQ(args.Force, c.force) << c.words.front();
    EXPECT_EQ(args.Path, c.path) << c.words.front();
    EXPECT_EQ(got->Warnings, c.warnings) << c.words.front();
  }
}

TEST(FlagParseTest, GrepOptions) {
  struct Case {
    std::string line;
    GrepArgs want;
    Words warnings;
  };
  const std::vector<Case> cases = {
      {"grep -C3 foo", {.Context = 3, .Pattern = "foo"}, {}},
      {"grep -C 3 foo src", {.Context = 3, .Pattern = "foo", .Path = "src"}, {}},
      {"grep -iC3 foo", {.IgnoreCase = true, .Context = 3, .Pattern = "foo"}, {}},
      {"grep --context=-2 foo", {.Context = -2, .Pattern = "foo"}, {}},
      {"grep --glob=*.txt foo", {.Glob = "*.txt", .Pattern = "foo"}, {}},
      {"grep --include *.txt foo", {.Glob = "*.txt", .Pattern = "foo"}, {}},
      {"grep -i -n foo", {.IgnoreCase = true, .Pattern = "foo"}, {"unknown flag -n"}},
      {"grep --head-limit 5 --output-mode count foo", {.HeadLimit = 5, .OutputMode = "count", .Pattern = "foo"}, {}},
      {"grep --color always foo", {.Pattern = "always", .Path = "foo"}, {"unknown flag --color"}},
      {"grep -- -foo- .", {.Pattern = "-foo-", .Path = "."}, {}},
      {R"(grep "'quoted'" src)", {.Pattern = "quoted", .Path = "src"}, {}},
      {"grep", {}, {}},
  };
  for (const Case& c : cases) {
    GrepArgs args;
    auto got = ParseCommand(&args, c.line);
    ASSERT_TRUE(got) << c.line << ": " << got.error().Text();
    EXPECT_EQ(args.IgnoreCase, c.want.IgnoreCase) << c.line;
    EXPECT_EQ(args.Context, c.want.Context) << c.line;
    EXPECT_EQ(args.Glob, c.want.Glob) << c.line;
    EXPECT_EQ(args.HeadLimit, c.want.HeadLimit) << c.line;
    EXPECT_EQ(args.OutputMode, c.want.OutputMode) << c.line;
    EXPECT_EQ(args.Pattern, c.want.Pattern) << c.line;
    EXPECT_EQ(args.Path, c.want.Path) << c.line;
    EXPECT_EQ(got->Warnings, c.warnings) << c.line;
  }
}

TEST(FlagParseTest, Failures) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"grep foo -C", "flag -C requires a value"},
      {"grep --context", "flag --context requires a value"},
      {"grep -C x foo", R"(flag -C: cannot parse "x" as int: strconv.ParseInt: parsing "x": invalid syntax)"},
      {"grep -Cx foo", R"(flag -C: cannot parse "x" as int: strconv.ParseInt: parsing "x": invalid syntax)"},
      {"grep --context=1.5",
       R"(flag --context: cannot parse "1.5" as int: strconv.ParseInt: parsing "1.5": invalid syntax)"},
      // A value beyond the field's width is refused, not cut to its low bits.
      {"grep --head-limit 4294967297 foo",
       R"(flag --head-limit: cannot parse "4294967297" as int: strconv.ParseInt: parsing "4294967297": value out of range)"},
      {"grep -C 2147483648",
       R"(flag -C: cannot parse "2147483648" as int: strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"grep 'open", "unbalanced quotes in command"},
  };
  for (const Case& c : cases) {
    GrepArgs args;
    auto got = ParseCommand(&args, c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().Text(), c.error) << c.line;
  }
}

TEST(FlagParseTest, ConvertsEveryKind) {
  Kinds k;
  auto got = Parse(&k, {"-b",
                        "--int8=-128",
                        "--int16",
                        "32767",
                        "--int32=-2147483648",
                        "--int64",
                        "-9223372036854775808",
                        "--int=+7",
                        "--uint8=255",
                        "--uint32=4294967295",
                        "--uint64",
                        "18446744073709551615",
                        "--uint=3",
                        "--float32=1.5",
                        "--float64=-2.5e3",
                        "--str",
                        R"("'hi'")",
                        "-l",
                        "'a'",
                        "--list=b",
                        "pos",
                        "surplus"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Warnings.empty());
  EXPECT_TRUE(k.B);
  EXPECT_EQ(k.I8, -128);
  EXPECT_EQ(k.I16, 32767);
  EXPECT_EQ(k.I32, INT32_MIN);
  EXPECT_EQ(k.I64, INT64_MIN);
  EXPECT_EQ(k.I.v, 7);
  EXPECT_EQ(k.U8, 255);
  EXPECT_EQ(k.U32, UINT32_MAX);
  EXPECT_EQ(k.U64, UINT64_MAX);
  EXPECT_EQ(k.U.v, 3u);
  EXPECT_EQ(k.F32, 1.5f);
  EXPECT_EQ(k.F64, -2500.0);
  EXPECT_EQ(k.S, "hi");
  EXPECT_EQ(k.L, (Words{"'a'", "b"}));
  EXPECT_EQ(k.Pos, "pos");
}

TEST(FlagParseTest, BoolTexts) {
  struct Case {
    std::string text;
    bool want;
  };
  const zs::NativeField* f0 = zs::TypeOf<Kinds>()->record().Find("B");
  ASSERT_NE(f0, nullptr);
  Kinds bad;
  auto refused = SetField(*f0, &bad, "maybe");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), R"(cannot parse "maybe" as bool)");
  for (const Case& c : std::vector<Case>{{"1", true},
                                         {"TRUE", true},
                                         {"Yes", true},
                                         {"on", true},
                                         {"0", false},
                                         {"false", false},
                                         {"NO", false},
                                         {"off", false},
                                         {"", false}}) {
    Kinds k;
    k.B = !c.want;
    const zs::NativeField* f = zs::TypeOf<Kinds>()->record().Find("B");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(SetField(*f, &k, c.text)) << c.text;
    EXPECT_EQ(k.B, c.want) << c.text;
  }
}

TEST(FlagParseTest, FieldConversionErrors) {
  struct Case {
    Words words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--int8=128"},
       R"(flag --int8: cannot parse "128" as int: strconv.ParseInt: parsing "128": value out of range)"},
      {{"--int8=-129"},
       R"(flag --int8: cannot parse "-129" as int: strconv.ParseInt: parsing "-129": value out of range)"},
      {{"--int64=9223372036854775808"},
       R"(flag --int64: cannot parse "9223372036854775808" as int: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {{"--int=1_000"},
       R"(flag --int: cannot parse "1_000" as int: strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {{"--int="}, R"(flag --int: cannot parse "" as int: strconv.ParseInt: parsing "": invalid syntax)"},
      {{"--uint8=256"},
       R"(flag --uint8: cannot parse "256" as uint: strconv.ParseUint: parsing "256": value out of range)"},
      {{"--uint32=4294967297"},
       R"(flag --uint32: cannot parse "4294967297" as uint: strconv.ParseUint: parsing "4294967297": value out of range)"},
      {{"--uint=-1"}, R"(flag --uint: cannot parse "-1" as uint: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {{"--uint=+1"}, R"(flag --uint: cannot parse "+1" as uint: strconv.ParseUint: parsing "+1": invalid syntax)"},
      {{"--float64=abc"},
       R"(flag --float64: cannot parse "abc" as float: strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {{"--float64=1e999"},
       R"(flag --float64: cannot parse "1e999" as float: strconv.ParseFloat: parsing "1e999": value out of range)"},
      {{"-b", "--str", "x", "-bl"}, "flag -l requires a value"},
      {{"--map=x"}, "flag --map: unsupported field type: map[string]string"},
      {{"-x"}, "flag -x: field is not settable"},
      {{"--hidden"}, "flag --hidden: field is not settable"},
      {{"--secret", "v"}, "flag --secret: field is not settable"},
      {{"--secret=v"}, "flag --secret: field is not settable"},
  };
  for (const Case& c : cases) {
    Kinds k;
    auto got = Parse(&k, c.words);
    ASSERT_FALSE(got) << c.words.front();
    EXPECT_EQ(got.error().Text(), c.error) << c.words.front();
  }
}

TEST(FlagParseTest, ErrorKeepsEarlierValues) {
  GrepArgs g;
  auto got = Parse(&g, {"-i", "foo", "-C", "z", "src"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(g.IgnoreCase);
  EXPECT_EQ(g.Pattern, "foo");
  EXPECT_EQ(g.Path, "");
}

struct Numbered {
  std::int32_t N = 0;
  std::string Rest;
};
ZARVO_RECORD(Numbered, "test", ZARVO_FIELD(N, "N", ""), ZARVO_FIELD(Rest, "Rest", ""));

TEST(FlagParseTest, PositionalConversionError) {
  Numbered n;
  auto got = Parse(&n, {"many"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            R"(positional arg 1: cannot parse "many" as int: strconv.ParseInt: parsing "many": invalid syntax)");
  ASSERT_TRUE(Parse(&n, {"4", "rest", "dropped"}));
  EXPECT_EQ(n.N, 4);
  EXPECT_EQ(n.Rest, "rest");
}

TEST(FlagParseTest, LaterClaimsWin) {
  struct Case {
    std::string word;
    bool a, b;
  };
  for (const Case& c : std::vector<Case>{
           {"-a", true, false}, {"-x", false, true}, {"--first", false, true}, {"--second", true, false}}) {
    Claims cl;
    ASSERT_TRUE(Parse(&cl, {c.word})) << c.word;
    EXPECT_EQ(cl.A, c.a) << c.word;
    EXPECT_EQ(cl.B, c.b) << c.word;
  }
}

TEST(FlagParseTest, TargetMustBeARecord) {
  std::string n;
  auto got = Parse(zs::TypeOf<std::string>(), &n, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "target must be a pointer to a struct, got *string");
  auto null = Parse(static_cast<RmArgs*>(nullptr), {});
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Text(), "target must be a pointer to a struct, got *test.RmArgs");
}

}  // namespace
}  // namespace quillnest::flagparse
