// Tests of the whole-write helper: a pipe whose reader has gone fails the
// write instead of ending the process, leaves no signal pending, and a
// write larger than the pipe arrives whole.
#include "pkg/exec/stream_fd.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quillnest::exec {
namespace {

bool PipeSignalPending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(WriteAllTest, GoneReaderIsEPIPEOnEveryThread) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The first write on a thread, a later one on the same thread, and one
  // on a thread that never wrote before.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(WriteAll(fds[1], "data"), (std::pair<std::size_t, int>{0, EPIPE}));
    EXPECT_FALSE(PipeSignalPending());
  }
  std::thread([&] {
    EXPECT_EQ(WriteAll(fds[1], "data"), (std::pair<std::size_t, int>{0, EPIPE}));
    EXPECT_FALSE(PipeSignalPending());
  }).join();
  ::close(fds[1]);
}

TEST(WriteAllTest, WriteLargerThanThePipeArrivesWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(1 << 20, 'q');
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(WriteAll(fds[1], data), (std::pair<std::size_t, int>{data.size(), 0}));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace quillnest::exec
