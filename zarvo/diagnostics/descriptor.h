// The structured diagnostic record carried by errors of the codecs, the script
// front end, host bindings and invocations, with its two renderings: a generic
// key/value envelope and JSON with a fixed member order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace zarvo::diagnostics {

// Broad class of a problem. An empty category reads as kCategoryRuntime.
using Category = std::string;

inline constexpr char kCategoryRuntime[] = "runtime";

// A place in source text; zero means "not given".
struct Position {
  int64_t line = 0;
  int64_t column = 0;

  bool IsZero() const { return line == 0 && column == 0; }
  bool operator==(const Position&) const = default;
};

struct Span {
  Position start;
  Position end;

  bool IsZero() const { return start.IsZero() && end.IsZero(); }
  bool operator==(const Span&) const = default;
};

// One stack entry of a diagnostic.
struct Frame {
  std::string callable;
  std::string stage;
  Span span;

  bool operator==(const Frame&) const = default;
};

// A value of the key/value envelope: a text, an integer, a map or a list.
struct Value {
  using Map = std::map<std::string, Value, std::less<>>;
  using List = std::vector<Value>;

  Value(std::string s) : data(std::move(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(int64_t n) : data(n) {}
  Value(Map m) : data(std::move(m)) {}
  Value(List l) : data(std::move(l)) {}

  std::variant<std::string, int64_t, Map, List> data;

  friend bool operator==(const Value& a, const Value& b) { return a.data == b.data; }
};

// A diagnostic. Plain value: copying it copies the stack and the whole cause
// chain, so a copy can be handed to another thread.
struct Descriptor {
  Category category;
  std::string code;  // key of the code table
  std::string message;
  std::string callable;  // the callable the problem concerns
  std::string stage;     // processing stage at which it arose
  Span span;
  std::string path;      // location inside a value or module
  std::string identity;  // identity the problem concerns
  std::string expected;
  std::string actual;
  std::string hint;
  std::vector<Frame> stack;           // in the order the producer lists them
  std::unique_ptr<Descriptor> cause;  // the underlying problem, or null

  Descriptor() = default;
  Descriptor(const Descriptor& other);
  Descriptor& operator=(const Descriptor& other);
  Descriptor(Descriptor&&) noexcept = default;
  Descriptor& operator=(Descriptor&&) noexcept = default;
  ~Descriptor() = default;

  // Generic key/value form: every non-empty field under its lower-case name,
  // empty ones left out; an empty top-level category reads as "runtime".
  Value::Map Envelope() const;
  // One JSON object with the members "category", "code", "message",
  // "callable", "stage", "span", "path", "identity", "expected", "actual",
  // "hint", "stack", "cause" in that order, empty ones left out. Writing
  // cannot fail.
  std::string MarshalJSON() const;

  friend bool operator==(const Descriptor& a, const Descriptor& b);
};

// JSON of an envelope value: maps with their keys in ascending byte order.
std::string MarshalJSON(const Value& v);

// An independent copy (the same as copying; named for callers handing a
// descriptor to another task).
inline Descriptor Clone(const Descriptor& d) { return d; }

}  // namespace zarvo::diagnostics
