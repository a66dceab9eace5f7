// How far apart the two processors a benchmark is pinned to are.
//
// On a virtual machine the host decides which physical cores its processors
// run on, and moves them every few seconds. Two processors that share a
// cache pass a line between them in about 75-140 ns there and back; two on
// different dies of the host take 380-470 ns. Everything that hands data
// from one thread to another slows down with it, so a sitting that falls
// into a far placement runs at about half the speed without any change to
// the program. The benchmarks pinned to two processors measure the round
// trip before and after each figure, so that a figure can be read beside the
// placement it was taken in.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillnest::bench {

// A round trip above this means the two processors share no cache.
inline constexpr double kFarRoundTripNs = 250;

// The time one cache line takes to go from the first of the two processors
// the process is pinned to to the second and back, measured over
// `round_trips` passes on two threads of its own (a few milliseconds);
// nothing unless the process may run on exactly two processors.
inline std::optional<double> CoreRoundTripNs(int round_trips = 20'000) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return std::nullopt;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 3; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.size() != 2) return std::nullopt;
  const auto pin = [](int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
  };
  // Odd: the second thread's turn; even: the first's.
  std::atomic<int> turn{0};
  std::atomic<bool> pinned{true};
  double ns = 0;
  std::thread answering([&] {
    if (!pin(cpus[1])) pinned = false;
    for (int i = 0; i < round_trips; ++i) {
      while (turn.load(std::memory_order_acquire) != 2 * i + 1) {}
      turn.store(2 * i + 2, std::memory_order_release);
    }
  });
  std::thread asking([&] {
    if (!pin(cpus[0])) pinned = false;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < round_trips; ++i) {
      turn.store(2 * i + 1, std::memory_order_release);
      while (turn.load(std::memory_order_acquire) != 2 * i + 2) {}
    }
    ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / round_trips;
  });
  asking.join();
  answering.join();
  if (!pinned) return std::nullopt;
  return ns;
}

// "near" or "far" for a figure taken between two probes of `ns_before` and
// `ns_after`, "mixed" when the host moved the processors in between.
inline std::string Placement(double ns_before, double ns_after) {
  const bool far_before = ns_before > kFarRoundTripNs;
  const bool far_after = ns_after > kFarRoundTripNs;
  if (far_before != far_after) return "mixed";
  return far_before ? "far" : "near";
}

}  // namespace quillnest::bench
