#include "zarvo/internal/script/interp/text_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvo::internal::script::interp {
namespace {

TEST(TextWordsTest, EncodesATextOncePerSlotUntilTheSlotHoldsAnother) {
  TextWords words(2);
  std::vector<std::string> encoded;
  auto encode = [&](std::string_view text) {
    encoded.emplace_back(text);
    return vm::EncodeInt(std::int32_t(encoded.size()));
  };
  struct Step {
    std::size_t slot;
    const char* text;
    int word;  // the int the word holds
  };
  const Step steps[] = {
      {0, "code", 1}, {0, "code", 1}, {1, "code", 2},  // slots are apart
      {0, "path", 3}, {0, "code", 4},                  // a slot keeps only its last text
      {1, "code", 2}, {1, "", 5},     {1, "", 5},
  };
  for (const Step& st : steps) {
    EXPECT_EQ(words.Get(st.slot, st.text, encode), vm::EncodeInt(st.word)) << st.slot << " " << st.text;
  }
  EXPECT_EQ(encoded, (std::vector<std::string>{"code", "code", "path", "code", ""}));
  EXPECT_EQ(words.Words()[0], vm::EncodeInt(4));
  EXPECT_EQ(words.Words()[1], vm::EncodeInt(5));
  words.Clear();
  EXPECT_EQ(words.Words()[0], vm::kNullWord);
  EXPECT_EQ(words.Get(0, "code", encode), vm::EncodeInt(6));
}

}  // namespace
}  // namespace zarvo::internal::script::interp
