#include "zarvo/diagnostics/descriptor.h"

#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace zarvo::diagnostics {

Descriptor::Descriptor(const Descriptor& other)
    : category(other.category),
      code(other.code),
      message(other.message),
      callable(other.callable),
      stage(other.stage),
      span(other.span),
      path(other.path),
      identity(other.identity),
      expected(other.expected),
      actual(other.actual),
      hint(other.hint),
      stack(other.stack),
      cause(other.cause ? std::make_unique<Descriptor>(*other.cause) : nullptr) {}

Descriptor& Descriptor::operator=(const Descriptor& other) {
  if (this != &other) *this = Descriptor(other);
  return *this;
}

bool operator==(const Descriptor& a, const Descriptor& b) {
  bool same = a.category == b.category && a.code == b.code && a.message == b.message && a.callable == b.callable &&
              a.stage == b.stage && a.span == b.span && a.path == b.path && a.identity == b.identity &&
              a.expected == b.expected && a.actual == b.actual && a.hint == b.hint && a.stack == b.stack;
  if (!same || (a.cause == nullptr) != (b.cause == nullptr)) return false;
  return a.cause == nullptr || *a.cause == *b.cause;
}

namespace {

// Envelope ------------------------------------------------------------------

void PutText(Value::Map& m, const char* key, const std::string& s) {
  if (!s.empty()) m.emplace(key, s);
}

Value::Map PositionMap(const Position& p) {
  Value::Map m;
  if (p.line != 0) m.emplace("line", p.line);
  if (p.column != 0) m.emplace("column", p.column);
  return m;
}

void PutSpan(Value::Map& m, const Span& s) {
  if (s.IsZero()) return;
  Value::Map span;
  if (!s.start.IsZero()) span.emplace("start", PositionMap(s.start));
  if (!s.end.IsZero()) span.emplace("end", PositionMap(s.end));
  m.emplace("span", std::move(span));
}

// Only the top level reads an empty category as "runtime"; causes keep theirs.
const std::string& CategoryOf(const Descriptor& d, bool top) {
  static const std::string runtime = kCategoryRuntime;
  return top && d.category.empty() ? runtime : d.category;
}

Value::Map EnvelopeOf(const Descriptor& d, bool top) {
  Value::Map m;
  PutText(m, "category", CategoryOf(d, top));
  PutText(m, "code", d.code);
  PutText(m, "message", d.message);
  PutText(m, "callable", d.callable);
  PutText(m, "stage", d.stage);
  PutSpan(m, d.span);
  PutText(m, "path", d.path);
  PutText(m, "identity", d.identity);
  PutText(m, "expected", d.expected);
  PutText(m, "actual", d.actual);
  PutText(m, "hint", d.hint);
  if (!d.stack.empty()) {
    Value::List frames;
    frames.reserve(d.stack.size());
    for (const Frame& f : d.stack) {
      Value::Map fm;
      PutText(fm, "callable", f.callable);
      PutText(fm, "stage", f.stage);
      PutSpan(fm, f.span);
      frames.emplace_back(std::move(fm));
    }
    m.emplace("stack", std::move(frames));
  }
  if (d.cause) m.emplace("cause", EnvelopeOf(*d.cause, false));
  return m;
}

// JSON ------------------------------------------------------------------------

void AppendString(std::string& out, std::string_view s) { base::AppendJSONQuoted(out, s); }

// Writes members of one object, putting the separating commas in place.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Starts a member and returns the buffer its value goes into.
  std::string& Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    AppendString(out_, key);
    out_.push_back(':');
    return out_;
  }
  void Text(std::string_view key, const std::string& s) {
    if (!s.empty()) AppendString(Key(key), s);
  }
  void Int(std::string_view key, int64_t n) {
    if (n != 0) fmt::format_to(std::back_inserter(Key(key)), "{}", n);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void AppendPosition(std::string& out, const Position& p) {
  ObjectWriter o(out);
  o.Int("line", p.line);
  o.Int("column", p.column);
}

void PutSpanJSON(ObjectWriter& o, const Span& s) {
  if (s.IsZero()) return;
  ObjectWriter span(o.Key("span"));
  if (!s.start.IsZero()) AppendPosition(span.Key("start"), s.start);
  if (!s.end.IsZero()) AppendPosition(span.Key("end"), s.end);
}

void AppendDescriptor(std::string& out, const Descriptor& d, bool top) {
  ObjectWriter o(out);
  o.Text("category", CategoryOf(d, top));
  o.Text("code", d.code);
  o.Text("message", d.message);
  o.Text("callable", d.callable);
  o.Text("stage", d.stage);
  PutSpanJSON(o, d.span);
  o.Text("path", d.path);
  o.Text("identity", d.identity);
  o.Text("expected", d.expected);
  o.Text("actual", d.actual);
  o.Text("hint", d.hint);
  if (!d.stack.empty()) {
    std::string& s = o.Key("stack");
    s.push_back('[');
    for (size_t i = 0; i < d.stack.size(); ++i) {
      if (i > 0) s.push_back(',');
      ObjectWriter f(s);
      f.Text("callable", d.stack[i].callable);
      f.Text("stage", d.stack[i].stage);
      PutSpanJSON(f, d.stack[i].span);
    }
    s.push_back(']');
  }
  if (d.cause) AppendDescriptor(o.Key("cause"), *d.cause, false);
}

void AppendValue(std::string& out, const Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { AppendString(out, s); }
    void operator()(int64_t n) const { fmt::format_to(std::back_inserter(out), "{}", n); }
    void operator()(const Value::Map& m) const {
      ObjectWriter o(out);  // std::map iterates in ascending byte order
      for (const auto& [key, item] : m) AppendValue(o.Key(key), item);
    }
    void operator()(const Value::List& l) const {
      out.push_back('[');
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendValue(out, l[i]);
      }
      out.push_back(']');
    }
  };
  std::visit(Visitor{out}, v.data);
}

}  // namespace

Value::Map Descriptor::Envelope() const { return EnvelopeOf(*this, /*top=*/true); }

std::string Descriptor::MarshalJSON() const {
  std::string out;
  AppendDescriptor(out, *this, /*top=*/true);
  return out;
}

std::string MarshalJSON(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

}  // namespace zarvo::diagnostics
