// The bash tool's reply, which both a streamed shell call and a simple
// command answered by the project's file calls give back to the model: one
// record, so the two answers keep the same shape.
#pragma once

#include <string>

#include "zarvo/schema/native_type.h"

namespace quillnest::agent::shell {

struct ShellBashReply {
  std::string Stdout;
  std::string Stderr;
  zarvo::schema::Int ExitCode;
  bool Truncated = false;
  bool Interrupted = false;
  std::string ReturnCodeInterpretation;
};
ZARVO_RECORD(ShellBashReply, "agent", ZARVO_FIELD(Stdout, "Stdout", ""), ZARVO_FIELD(Stderr, "Stderr", ""),
             ZARVO_FIELD(ExitCode, "ExitCode", ""),
             ZARVO_FIELD(Truncated, "Truncated", R"(json:"Truncated,omitempty")"),
             ZARVO_FIELD(Interrupted, "Interrupted", R"(json:"Interrupted,omitempty")"),
             ZARVO_FIELD(ReturnCodeInterpretation, "ReturnCodeInterpretation",
                         R"(json:"ReturnCodeInterpretation,omitempty")"));

}  // namespace quillnest::agent::shell
