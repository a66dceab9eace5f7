// Replies for the renderer tests, written as the JSON a call answers with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/converter/converter.h"
#include "pkg/converter/renderers.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::converter::testing {

template <class T>
zarvo::schema::Any Reply(std::string_view json) {
  T value;
  const auto st = zarvo::transport::UnmarshalJSON(json, value);
  EXPECT_TRUE(st) << json << ": " << (st ? "" : st.error().Text());
  return zarvo::schema::Any(std::move(value));
}

struct Case {
  std::string name;
  zarvo::schema::Any reply;
  std::string want;
};

// Through the registry, as the agent renders a reply.
inline void ExpectRendered(const std::vector<Case>& cases) {
  RegisterRenderers();
  for (const Case& c : cases) EXPECT_EQ(Convert(c.reply), c.want) << c.name;
}

}  // namespace quillnest::converter::testing
