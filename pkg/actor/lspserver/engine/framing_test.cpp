// The frame reader on fixed byte streams: what a server may write around
// its bodies, and the headers that end the stream.
#include "pkg/actor/lspserver/engine/framing.h"

#include <gtest/gtest.h>

namespace quillnest::lspserver::engine {
namespace {

// Hands out the text in pieces of at most three bytes, so every header and
// body crosses reads.
FrameReader::Source Pieces(std::string text) {
  auto rest = std::make_shared<std::string>(std::move(text));
  return [rest](std::size_t max) -> std::optional<std::string> {
    if (rest->empty()) return std::nullopt;
    const std::size_t n = std::min<std::size_t>({max, 3, rest->size()});
    std::string out = rest->substr(0, n);
    rest->erase(0, n);
    return out;
  };
}

TEST(FramingTest, HeaderIsExactlyTheLength) {
  EXPECT_EQ(FrameHeader(17), "Content-Length: 17\r\n\r\n");
  EXPECT_EQ(FrameHeader(0), "Content-Length: 0\r\n\r\n");
}

struct Case {
  std::string name;
  std::string stream;
  std::string body;   // expected first body when error is empty
  std::string error;  // expected failure of the first read
  // CTest names each case after what gtest prints for it: the name, not
  // the struct's bytes, which hold addresses that change with every run.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class FramingCases : public testing::TestWithParam<Case> {};

TEST_P(FramingCases, FirstFrame) {
  const Case& c = GetParam();
  FrameReader r(Pieces(c.stream));
  zarvo::base::Result<std::string> got = r.Next();
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.body);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FramingCases,
    testing::Values(
        Case{"Plain", "Content-Length: 2\r\n\r\n{}", "{}", ""},
        Case{"SpacesAroundNumber", "Content-Length:    2   \r\n\r\n{}", "{}", ""},
        Case{"ContentTypeLine", "Content-Length: 2\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n{}",
             "{}", ""},
        Case{"StrayOutputBefore", "starting up\nready\nContent-Length: 2\r\n\r\n{}", "{}", ""},
        Case{"LastLengthWins", "Content-Length: 9\r\nContent-Length: 2\r\n\r\n{}", "{}", ""},
        Case{"ZeroLength", "Content-Length: 0\r\n\r\n", "", ""},
        Case{"BareLineFeeds", "Content-Length: 2\n\n{}", "{}", ""},
        Case{"LowerCaseHeader", "content-length: 2\r\n\r\n{}", "", "lsp stdio: message missing Content-Length header"},
        Case{"BlankLineFirst", "\r\nContent-Length: 2\r\n\r\n{}", "", "lsp stdio: message missing Content-Length header"},
        Case{"Negative", "Content-Length: -1\r\n\r\n", "", "lsp stdio: invalid Content-Length \" -1\""},
        Case{"NotANumber", "Content-Length: 1x\r\n\r\n", "", "lsp stdio: invalid Content-Length \" 1x\""},
        Case{"AboveLimit", "Content-Length: 99999999999\r\n\r\n", "",
             "lsp stdio: Content-Length 99999999999 exceeds limit 67108864"},
        Case{"ShortBody", "Content-Length: 5\r\n\r\n{}", "", "unexpected EOF"},
        Case{"EndOfStream", "", "", "stdout closed"}),
    [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

TEST(FramingTest, ReadsFramesBackToBack) {
  FrameReader r(Pieces("Content-Length: 1\r\n\r\n1Content-Length: 3\r\n\r\n[2]"));
  EXPECT_EQ(*r.Next(), "1");
  EXPECT_EQ(*r.Next(), "[2]");
  EXPECT_TRUE(r.Next().error().SameAs(kErrStreamClosed));
}

}  // namespace
}  // namespace quillnest::lspserver::engine
