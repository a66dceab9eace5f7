// The repetition loop guard: a model that keeps producing the same reasoning
// and the same words while it calls tools is corrected, and stopped after the
// third near-duplicate in a row. A 64-slot min-hash sketch over five-code-point
// shingles finds the most similar of the last six iterations; a compression
// test confirms that the two texts really say the same thing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/dispatch/uniform.h"

namespace quillnest::agent::dispatch {

inline constexpr std::size_t kLoopSketchSlots = 64;
inline constexpr std::size_t kLoopShingle = 5;
inline constexpr std::size_t kLoopRingSize = 6;
inline constexpr std::size_t kLoopStoredTextBytes = 16384;
inline constexpr std::size_t kLoopMinCodePoints = 64;
inline constexpr double kLoopSketchThreshold = 0.68;
inline constexpr double kLoopJointRatioLimit = 0.75;
inline constexpr int kLoopHardBreakStrikes = 3;

// One minimum per hash function.
using LoopSketch = std::array<std::uint64_t, kLoopSketchSlots>;

struct LoopGuardEntry {
  LoopSketch sketch{};
  std::string text;  // the iteration text cut to its first 16384 bytes
};

// The hash parameters of slot i (0..63), derived once from SplitMix64.
std::uint64_t LoopHashMultiplier(std::size_t i);
std::uint64_t LoopHashAddend(std::size_t i);
// 64-bit FNV-1a over code points fed as eight little-endian bytes each.
std::uint64_t LoopShingleHash(const char32_t* runes, std::size_t n);

// Lower case (all of Unicode), runs of white space as one space, trimmed.
std::string LoopGuardNormalize(std::string_view text);
LoopSketch SketchLoopText(std::string_view text);
double SketchSimilarity(const LoopSketch& a, const LoopSketch& b);

struct LoopDetection {
  bool repeated = false;
  double similarity = 0;
};
// Compares `text` with every entry of `ring` (oldest first).
LoopDetection DetectTextLoop(std::string_view text, const std::vector<LoopGuardEntry>& ring);
// Appends `text`'s entry, keeping the newest six.
std::vector<LoopGuardEntry> AppendLoopGuardEntry(std::vector<LoopGuardEntry> ring, std::string_view text);

// Length of `text` as a raw DEFLATE stream at level 6, final block included;
// the text's own length when no compressor can be had.
std::size_t FlateLen(std::string_view text);
// L(a + NUL + b) / (L(a) + L(b)); 1 when both are empty.
double FlateJointRatio(std::string_view a, std::string_view b);

// The six corrections, one of which is queued for the model at random.
extern const std::array<std::string_view, 6> kLoopCorrections;
// Format of the turn's error on the hard break: similarity, ignored corrections.
inline constexpr std::string_view kLoopHardBreakFormat =
    "Repetition loop guard: iteration output near-identical to an earlier iteration (similarity {:.2f}); "
    "turn interrupted after {} ignored corrections.";

// What the guard asks its caller to do about one iteration.
struct LoopGuardVerdict {
  enum class Action {
    kNone,     // nothing to do
    kCorrect,  // queue `text` as a user message for the next request
    kBreak,    // fail the turn with `text`
  };
  Action action = Action::kNone;
  std::string text;
  double similarity = 0;
  int strikes = 0;  // the strike count after this iteration
};

// The per-turn state of the guard: the ring of recent iterations and the
// count of consecutive near-duplicates. Touched only by the turn's run task.
class LoopGuard {
 public:
  explicit LoopGuard(Uniform01 uniform = SystemUniform01()) : uniform_(std::move(uniform)) {}

  // Judges one iteration that ended with tool calls.
  LoopGuardVerdict Check(std::string_view reasoning, std::string_view answer);

  int strikes() const { return strikes_; }
  const std::vector<LoopGuardEntry>& ring() const { return ring_; }

 private:
  Uniform01 uniform_;
  std::vector<LoopGuardEntry> ring_;  // oldest first, at most six
  int strikes_ = 0;
};

}  // namespace quillnest::agent::dispatch
