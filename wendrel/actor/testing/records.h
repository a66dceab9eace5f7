// The records handler tests pass and return: a request, a response and a
// stream chunk, each with one field. Written once for every test program that
// registers handlers.
#pragma once

#include <string>

#include "zarvo/schema/native_type.h"

namespace wendrel::actor::testing {

struct TestReq {
  std::string name;
};
ZARVO_RECORD(TestReq, "handlertest", ZARVO_FIELD(name, "Name", R"(json:"name")"));

struct TestResp {
  std::string text;
};
ZARVO_RECORD(TestResp, "handlertest", ZARVO_FIELD(text, "Text", R"(json:"text")"));

struct TestChunk {
  zarvo::schema::Int n;
};
ZARVO_RECORD(TestChunk, "handlertest", ZARVO_FIELD(n, "N", R"(json:"n")"));

}  // namespace wendrel::actor::testing
