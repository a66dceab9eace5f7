// A bound on the memory one decode builds, apart from the bound on its input.
//
// A decoder's input length is limited by whoever received it, but a few
// bytes of input can ask for far more memory: an empty record costs two
// bytes on the wire and the full size of the record in a list. The decoders
// therefore charge what they create against a budget: every list element,
// map entry, dynamic value and reference they make costs its in-memory size
// (the element size times the element count, plus a node's overhead for map
// entries). Text and byte strings are not charged: they copy their input
// byte for byte, so the input limit already bounds them.
//
// The default suits stored documents and ordinary messages; a caller that
// knows its message limit (the gateway) passes a budget derived from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::transport {

// The budget a decode gets when its caller names none: 64 MiB.
inline constexpr std::size_t kDefaultDecodeBudget = std::size_t{64} << 20;

// What a map entry costs beyond its key and value: the tree node's links.
inline constexpr std::size_t kMapNodeOverhead = 32;

// What an untyped decode builds: a list slot, a map entry with its text key
// and node, and a map held by a dynamic value (too large to sit inside it).
inline constexpr std::size_t kAnySlotCost = sizeof(schema::Any);
inline constexpr std::size_t kAnyEntryCost = sizeof(schema::Any) + sizeof(std::string) + kMapNodeOverhead;
inline constexpr std::size_t kAnyMapCost = sizeof(std::map<std::string, schema::Any>);

// Fixed error, recognised with err.Is(...): "decode budget exceeded".
extern const base::Error& kErrDecodeBudget;

// The running account of one decode. Not shared: each decode has its own.
class DecodeBudget {
 public:
  explicit DecodeBudget(std::size_t limit = kDefaultDecodeBudget) : limit_(limit), left_(limit) {}

  // Charges n bytes; false when they do not fit in what is left, in which
  // case nothing is charged.
  bool Take(std::size_t n) {
    if (n > left_) return false;
    left_ -= n;
    return true;
  }
  // Charges count elements of size bytes each, without overflowing.
  bool Take(std::uint64_t count, std::size_t size) {
    if (size != 0 && count > left_ / size) return false;
    left_ -= static_cast<std::size_t>(count) * size;
    return true;
  }

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return limit_ - left_; }

  // The failure once Take has refused: "decode budget exceeded: the decoded
  // value needs more than <limit> bytes"; Is(kErrDecodeBudget) holds.
  base::Error Exceeded() const;

 private:
  std::size_t limit_;
  std::size_t left_;
};

}  // namespace zarvo::transport
