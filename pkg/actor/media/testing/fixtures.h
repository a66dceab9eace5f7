// Test support of the media clients: the loopback server standing in for a
// provider's HTTP API, media fixtures, and a driver that moves a fake clock
// through a generation's task polls.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <string>

#include "pkg/util/testing/http_server.h"
#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::media::testing {

using util::testing::HttpServer;
using util::testing::Received;
using util::testing::Reply;

// A real PNG of `width` x `height` grey pixels, written with libpng; with
// `min_bytes`, padded with a private chunk to at least that size.
std::string PNG(int width, int height, std::size_t min_bytes = 0);
// The leading boxes of an MP4 file ("ftyp", "mdat" with a few bytes).
std::string MP4();

// Moves `clock` on one poll interval whenever the generation waits on it
// (the deadline timer and the poll timer both pending), until `done` is
// ready; gives up after `limit` of real time.
template <class T>
bool Drive(wendrel::concurrency::testing::FakeClock& clock, std::future<T>& done,
           std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (clock.WaitForTimers(2, std::chrono::milliseconds(20))) clock.Advance(std::chrono::seconds(2));
  }
  return true;
}

}  // namespace quillnest::media::testing
