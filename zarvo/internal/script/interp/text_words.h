// The words of texts that are encoded again and again, such as the keys and
// the usual values of the map a catch block receives: each slot keeps the
// last text it was asked for and that text's word, so a repeated text costs
// one comparison instead of an intern lookup and a fresh string.
//
// The owner reports Words() to the collector as roots: a cached word stays a
// live string (an interned medium string keeps its entry, a large string its
// object) for as long as the slot holds it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/internal/script/vm/value.h"

namespace zarvo::internal::script::interp {

class TextWords {
 public:
  explicit TextWords(std::size_t slots) : texts_(slots), words_(slots, vm::kNullWord), filled_(slots, false) {}

  // The word of `text` in `slot`: the kept one when the slot last held the
  // same text, else encode(text), which the slot then keeps.
  template <class Encode>
  vm::Value Get(std::size_t slot, std::string_view text, Encode&& encode) {
    if (filled_[slot] && texts_[slot] == text) return words_[slot];
    const vm::Value word = encode(text);
    texts_[slot].assign(text);
    words_[slot] = word;
    filled_[slot] = true;
    return word;
  }
  // Forgets every text, so that the next Get of each slot encodes again.
  void Clear() {
    for (std::size_t i = 0; i < words_.size(); ++i) {
      texts_[i].clear();
      words_[i] = vm::kNullWord;
      filled_[i] = false;
    }
  }
  std::span<const vm::Value> Words() const { return words_; }

 private:
  std::vector<std::string> texts_;
  std::vector<vm::Value> words_;
  std::vector<bool> filled_;
};

}  // namespace zarvo::internal::script::interp
