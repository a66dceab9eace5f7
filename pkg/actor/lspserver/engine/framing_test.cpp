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
        Case{"ContentTypeLine",
             "Content-Length: 2\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n{}", "{}", ""},
        Case{"StrayOutputBefore", "starting up\nready\nContent-Length: 2\r\n\r\n{}", "{}", ""},
        Case{"LastLengthWins", "Content-Length: 9\r\nContent-Length: 2\r\n\r\n{}", "{}", ""},
        Case{"ZeroLength", "Content-Length: 0\r\n\r\n", "", ""},
        Case{"BareLineFeeds", "Content-Length: 2\n\n{}", "{}", ""},
        Case{"LowerCaseHeader", "content-length: 2\r\n\r\n{}", "", "lsp stdio: message missing Content-Length header"},
        Case{"BlankLineFirst", "\r\nContent-Length: 2\r\n\r\n{}", "",
             "lsp stdio: message missing Content-Length header"},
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

// A header line whose end never comes: the reader gives up once the line
// passes its limit, having read little more than the limit, and each byte
// is searched for the line's end only once (three times the limit would
// otherwise be read and searched again at every piece).
TEST(FramingTest, HeaderLineWithoutItsEndIsCutAtTheLimit) {
  const std::size_t total = 3 * kMaxHeaderLineBytes;
  auto served = std::make_shared<std::size_t>(0);
  FrameReader r([served, total](std::size_t max) -> std::optional<std::string> {
    if (*served >= total) return std::nullopt;
    const std::size_t n = std::min(max, total - *served);
    *served += n;
    return std::string(n, 'x');
  });
  zarvo::base::Result<std::string> got = r.Next();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "lsp stdio: header line exceeds 1048576 bytes");
  EXPECT_LE(*served, kMaxHeaderLineBytes + 4096);
}

// Long lines under the limit, crossing many reads, are still read whole.
TEST(FramingTest, StrayLineJustUnderTheLimitIsSkipped) {
  std::string stream(kMaxHeaderLineBytes - 1, 'x');
  stream += "\nContent-Length: 2\r\n\r\n{}";
  auto rest = std::make_shared<std::string>(std::move(stream));
  FrameReader r([rest](std::size_t max) -> std::optional<std::string> {
    if (rest->empty()) return std::nullopt;
    std::string out = rest->substr(0, max);
    rest->erase(0, out.size());
    return out;
  });
  zarvo::base::Result<std::string> got = r.Next();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "{}");
}

}  // namespace
}  // namespace quillnest::lspserver::engine
