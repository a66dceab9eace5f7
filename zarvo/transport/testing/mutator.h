// A seeded mutator of valid encodings, shared by every fuzz run over code that
// reads untrusted bytes (the value codecs, the gateway's wire frames).
//
// Given valid inputs, it rewrites them into hostile ones: bit flips,
// truncation, lengths and counts replaced by extreme ones, splices of two
// inputs, repeated and removed slices, bytes of meaning to the format. It is
// deterministic for a given seed, so a fuzz run is repeatable and its cost
// known.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::transport::fuzz {

// Rewrites valid inputs into hostile ones. `text` picks the special bytes and
// extreme numbers of JSON text instead of those of a binary layout.
class Mutator {
 public:
  Mutator(std::uint64_t seed, std::vector<std::string> seeds, bool text)
      : rng_(seed), seeds_(std::move(seeds)), text_(text) {}

  std::string Next() {
    std::string in = seeds_[Below(seeds_.size())];
    const int rounds = 1 + static_cast<int>(Below(3));
    for (int r = 0; r < rounds; ++r) Mutate(in);
    return in;
  }

 private:
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  void Mutate(std::string& in) {
    if (in.empty()) {
      in = seeds_[Below(seeds_.size())];
      return;
    }
    switch (Below(7)) {
      case 0:  // flip a few bits
        for (std::size_t k = 1 + Below(4); k > 0; --k) in[Below(in.size())] ^= static_cast<char>(1 << Below(8));
        break;
      case 1:  // cut off the end
        in.resize(Below(in.size()));
        break;
      case 2:  // a length or count replaced by an extreme one
        Tamper(in);
        break;
      case 3: {  // the head of this input, the tail of another
        const std::string& other = seeds_[Below(seeds_.size())];
        in = in.substr(0, Below(in.size() + 1)) + other.substr(Below(other.size() + 1));
        break;
      }
      case 4: {  // a slice repeated
        const std::size_t at = Below(in.size());
        const std::size_t len = 1 + Below(std::min<std::size_t>(in.size() - at, 64));
        const std::string slice = in.substr(at, len);
        for (std::size_t k = 1 + Below(8); k > 0; --k) in.insert(at, slice);
        break;
      }
      case 5:  // a slice removed
        in.erase(Below(in.size()), 1 + Below(16));
        break;
      default:  // a byte of meaning to the format
        in[Below(in.size())] = Special();
        break;
    }
  }

  char Special() {
    if (text_) {
      static constexpr std::string_view kBytes = "{}[]\",:-+.eE0123456789\\ntfu\x80\xff";
      return kBytes[Below(kBytes.size())];
    }
    static constexpr std::array<std::uint8_t, 18> kBytes = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                                            0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x7F, 0x80, 0xFE, 0xFF};
    return static_cast<char>(kBytes[Below(kBytes.size())]);
  }

  void Tamper(std::string& in) {
    static constexpr std::array<std::uint64_t, 9> kCounts = {
        0, 1, 2, 127, 128, 0xFFFF, std::uint64_t{1} << 32, std::uint64_t{1} << 63, ~std::uint64_t{0}};
    const std::uint64_t v = kCounts[Below(kCounts.size())];
    std::string put;
    if (text_) {
      // Long digit runs and huge exponents stand in for counts in JSON.
      static constexpr std::array<std::string_view, 6> kNumbers = {
          "1e9223372036854775807", "0.1e99999999999999999999",         "-1e-400",
          "18446744073709551616",  "99999999999999999999999999999999", "-0"};
      put = std::string(kNumbers[Below(kNumbers.size())]);
    } else {
      for (std::uint64_t x = v;; x >>= 7) {
        put.push_back(static_cast<char>(x >= 0x80 ? (x & 0x7F) | 0x80 : x));
        if (x < 0x80) break;
      }
    }
    const std::size_t at = Below(in.size());
    in.replace(at, std::min(in.size() - at, 1 + Below(put.size())), put);
  }

  std::mt19937_64 rng_;
  std::vector<std::string> seeds_;
  bool text_;
};

}  // namespace zarvo::transport::fuzz
