// A bounded memo of token estimates and character counts for long texts, so
// that a conversation whose whole history is estimated and counted again at
// every turn and request pays the byte-pair count and the character count
// of each message once rather than once per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <optional>
#include <span>
#include <unordered_map>

#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/tokenest/tokenest.h"

namespace quillnest::tokenest {

class Calibration;

// Keys are a 64-bit hash of the text with its length: two texts that share
// both would share an estimate, which stays an estimate. Texts shorter than
// kMinMemoBytes are counted every time (they are cheap and numerous). The
// memo holds two generations of at most `capacity` entries each: when the
// newer is full it becomes the older and the oldest is dropped, so what is
// looked up again survives and the memo never outgrows twice its capacity.
//
// Thread-safe: `mu_` guards both generations and the counter, and is held
// only for map operations, never while counting.
class EstimateMemo {
 public:
  static constexpr std::size_t kMinMemoBytes = 256;
  static constexpr std::size_t kDefaultCapacity = 16384;

  explicit EstimateMemo(std::size_t capacity = kDefaultCapacity);
  EstimateMemo(const EstimateMemo&) = delete;
  EstimateMemo& operator=(const EstimateMemo&) = delete;

  // EstimateTokens(text), from the memo when it holds the text.
  std::int64_t EstimateTokens(std::string_view text);
  // The character counts of `text` (CharCounts::Add), from the memo when it
  // holds the text.
  CharCounts Counts(std::string_view text);
  // How many times a long text's estimate or counts were taken because the
  // memo lacked them.
  std::int64_t Counted() const;
  // Forgets every entry: for a program at rest, whose entries, made all
  // through a busy spell, would keep the heap's pages around them from
  // going back to the system.
  void Clear();

 private:
  struct Key {
    std::size_t hash = 0;
    std::size_t size = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return k.hash ^ (k.size * 0x9e3779b97f4a7c15ULL); }
  };
  // What is known of one text; each part is filled when first asked for.
  struct Entry {
    std::optional<std::int64_t> tokens;
    std::optional<CharCounts> counts;
  };
  using Map = std::unordered_map<Key, Entry, KeyHash>;

  // The entry of `key` moved to the newer generation, or null. REQUIRES:
  // mu_ held.
  Entry* FindLocked(const Key& key);
  // The entry of `key`, made in the newer generation when missing.
  // REQUIRES: mu_ held.
  Entry& PutLocked(const Key& key);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  Map newer_;                 // guarded by mu_
  Map older_;                 // guarded by mu_
  std::int64_t counted_ = 0;  // guarded by mu_
};

// The memo the process's turn histories share.
EstimateMemo& SharedEstimateMemo();

// CountMessageChars(messages) with each long text's counts from `memo`.
CharCounts CountMessageChars(EstimateMemo& memo, std::span<const domain::ChatMessage> messages);

// The calibration's estimate of `text` (the plain one without a
// calibration), with the byte-pair count taken from `memo`.
std::int64_t EstimateTokens(const Calibration* calibration, EstimateMemo& memo, std::string_view text);

}  // namespace quillnest::tokenest
