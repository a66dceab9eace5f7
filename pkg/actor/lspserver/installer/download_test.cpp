// Downloads from a loopback server: status, limit, digest, progress and
// cancellation, and that no ".part" or destination file is left behind.
#include "pkg/actor/lspserver/installer/download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/actor/lspserver/installer/testing/archives.h"
#include "pkg/actor/lspserver/installer/testing/static_server.h"

namespace quillnest::lspserver::installer {
namespace {

namespace fs = std::filesystem;
namespace wc = wendrel::concurrency;
using testing::Route;
using testing::Sha256Hex;
using testing::StaticServer;

// Runs HttpDownload against a local server and checks the error text as well as the files on disk.
// Each test has its own server and directory, the latter named after the process and the test so
// that parallel runs stay apart. Tests register a route, call Get, then inspect dest_ and its part
// file. The failure cases share one parameterised body, which fills run-time values into the
// expected text.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lspinst-dl-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // A parameterised test's name contains a slash, so dir_ may be two levels deep;
    // create_directories makes both.
    fs::create_directories(dir_);
    dest_ = (dir_ / "artifact.download").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Status Get(const std::string& path, const std::string& digest, std::int64_t limit, const ProgressFn& progress = {},
             const wc::ContextPtr& ctx = wc::Background()) {
    return HttpDownload(ctx, HttpClient{}, server_.URL(path), dest_, digest, limit, progress);
  }
  bool NothingLeft() const { return !fs::exists(dest_) && !fs::exists(dest_ + ".part"); }

  StaticServer server_;
  fs::path dir_;
  std::string dest_;
};

// Larger than the 32768-byte receive buffer, so the body arrives in at least four chunks and the
// counters have to add up across calls.
const std::string kBody(100000, 'x');

TEST_F(DownloadTest, KeepsAVerifiedDownloadAndReportsProgress) {
  server_.Set("/a.tgz", Route{.body = kBody});
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  // The digest in upper case matches the lower-case one computed.
  std::string upper = Sha256Hex(kBody);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(Get("/a.tgz", upper, static_cast<std::int64_t>(kBody.size()),
                  [&](std::int64_t got, std::int64_t total) { seen.emplace_back(got, total); }));
  EXPECT_EQ(testing::ReadAll(dest_), kBody);
  EXPECT_FALSE(fs::exists(dest_ + ".part"));
  // An assertion, not an expectation, because back() on an empty vector is undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(),
            std::make_pair(static_cast<std::int64_t>(kBody.size()), static_cast<std::int64_t>(kBody.size())));
}

TEST_F(DownloadTest, UndeclaredLengthGivesTotalMinusOne) {
  server_.Set("/a", Route{.body = kBody, .declare_length = false});
  // Starts at 0, a value the callback should not report here, so reading -1 afterwards also proves
  // that the callback ran.
  std::int64_t last_total = 0;
  ASSERT_TRUE(Get("/a", Sha256Hex(kBody), 0, [&](std::int64_t, std::int64_t total) { last_total = total; }));
  EXPECT_EQ(last_total, -1);
}

struct FailCase {
  std::string name;
  Route route;
  std::int64_t limit;
  bool wrong_digest;
  std::string want;  // "{url}" stands for the address
  // CTest names each case after what gtest prints for it: the name, not
  // the struct's bytes, which hold addresses that change with every run.
  friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
};

class DownloadFailTest : public DownloadTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(DownloadFailTest, FailsWithTheTextAndLeavesNothing) {
  const FailCase& c = GetParam();
  server_.Set("/f", c.route);
  // Except in the wrong-digest case, the digest fits the served body, so only the status or the
  // limit can cause the failure.
  const std::string digest = c.wrong_digest ? std::string(64, '0') : Sha256Hex(c.route.body);
  Status st = Get("/f", digest, c.limit);
  ASSERT_FALSE(st);
  std::string want = c.want;
  // The server's address is known only at run time. Both placeholders are 5 characters long, and
  // each text holds either one at most once.
  if (std::size_t at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, server_.URL("/f"));
  if (std::size_t at = want.find("{got}"); at != std::string::npos) want.replace(at, 5, Sha256Hex(c.route.body));
  EXPECT_EQ(st.error().Text(), want);
  EXPECT_TRUE(NothingLeft());
}

// The 304 case has no body, so the write callback does not run and the status is checked after the
// transfer. The over-limit text is stable however the body is split: only the chunk with the last
// byte can exceed 99999, and by then the count is 100000.
INSTANTIATE_TEST_SUITE_P(
    Failures, DownloadFailTest,
    ::testing::Values(FailCase{"partial", Route{.status = 206, .body = "abc"}, 0, false, "GET {url}: HTTP 206"},
                      FailCase{"not_modified", Route{.status = 304, .declare_length = false}, 0, false,
                               "GET {url}: HTTP 304"},
                      FailCase{"missing", Route{.status = 404, .body = "nope"}, 0, false, "GET {url}: HTTP 404"},
                      FailCase{"one_byte_over", Route{.body = kBody}, static_cast<std::int64_t>(kBody.size()) - 1,
                               false, "download {url}: 100000 bytes exceeds limit 99999"},
                      FailCase{"digest", Route{.body = kBody}, 0, true,
                               "sha256 mismatch for {url}: got {got} want " + std::string(64, '0')}),
    [](const auto& info) { return info.param.name; });

TEST_F(DownloadTest, ExactlyTheLimitPasses) {
  server_.Set("/a", Route{.body = kBody});
  // The limit is inclusive: 100000 > 100000 is false, so the last chunk is accepted.
  EXPECT_TRUE(Get("/a", Sha256Hex(kBody), static_cast<std::int64_t>(kBody.size())));
}

TEST_F(DownloadTest, FollowsARedirect) {
  // The 302 must not be taken for the final status, which would fail as anything but 200 does.
  server_.Set("/moved", Route{.status = 302, .body = "", .location = server_.URL("/a")});
  server_.Set("/a", Route{.body = kBody});
  ASSERT_TRUE(Get("/moved", Sha256Hex(kBody), 0));
  EXPECT_EQ(testing::ReadAll(dest_), kBody);
}

TEST_F(DownloadTest, CancellingDuringTheTransferDeletesThePartFile) {
  // The body stalls after its first bytes; the context ends once they came.
  server_.Set("/slow", Route{.body = kBody + std::string(10, 'y'), .declare_length = true, .stall = true});
  auto [ctx, cancel] = wc::WithCancel(wc::Background());
  // Progress is reported per chunk, but the thread may be started only once: assigning to a
  // std::thread that is still joinable terminates the program.
  std::once_flag once;
  std::thread canceller;
  // The all-zero digest plays no part, since the cancellation ends the transfer before digests are
  // compared.
  Status st = Get(
      "/slow", std::string(64, '0'), 0,
      [&](std::int64_t, std::int64_t) {
        std::call_once(once, [&] { canceller = std::thread([c = cancel] { c(); }); });
      },
      ctx);
  // Joined before the assertions, because an early return with a joinable thread would terminate
  // the process. It is not joinable if no progress was ever reported.
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "download " + server_.URL("/slow") + ": context canceled");
  EXPECT_TRUE(NothingLeft());
}

}  // namespace
}  // namespace quillnest::lspserver::installer
