// Where the guards run their report tasks and where they print what they
// cannot log; shared by the handler guard and the background-task guards.
#pragma once

#include <functional>
#include <string_view>

namespace wendrel::concurrency {
class Runner;  // wendrel/concurrency/runner.h
}  // namespace wendrel::concurrency

namespace quillnest::panicprobe {

// The defaults are the process-wide runner and standard output. Tests pass
// their own.
struct Options {
  wendrel::concurrency::Runner* runner = nullptr;
  std::function<void(std::string_view text)> print;
};

}  // namespace quillnest::panicprobe
