// Test helpers for code built on the script VM: catching internal faults and
// keeping values alive across collections.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::vm::testing {

// The message of the fault fn raises (without context lines for faults that
// carry them), or "<no fault>".
template <class Fn>
std::string FaultMessage(Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const Fault& f) {
    if (f.Error()) {
      const std::string& m = f.Error()->message;
      return m.substr(0, m.find('\n'));
    }
    return f.Text();
  }
  return "<no fault>";
}

// The whole fault, or nullopt when fn raises none.
template <class Fn>
std::optional<Fault> CatchFault(Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const Fault& f) {
    return f;
  }
  return std::nullopt;
}

// A root set a test fills: every value pushed stays reachable until it is
// removed or the set is destroyed.
class Roots {
 public:
  explicit Roots(Vm& vm) : vm_(vm) {
    id_ = vm_.AddRootProvider([this](Marker& m) {
      for (Value v : values_) m.Mark(v);
    });
  }
  ~Roots() { vm_.RemoveRootProvider(id_); }
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;

  Value Keep(Value v) {
    values_.push_back(v);
    return v;
  }
  Handle Keep(Handle h) {
    values_.push_back(EncodeHandle(h));
    return h;
  }
  void Clear() { values_.clear(); }
  std::vector<Value>& values() { return values_; }

 private:
  Vm& vm_;
  RootProviderID id_ = 0;
  std::vector<Value> values_;
};

}  // namespace zarvo::internal::script::vm::testing
