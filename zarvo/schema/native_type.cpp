#include "zarvo/schema/native_type.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "zarvo/base/text.h"

namespace zarvo::schema {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kInvalid: return "invalid";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kInt8: return "int8";
    case Kind::kInt16: return "int16";
    case Kind::kInt32: return "int32";
    case Kind::kInt64: return "int64";
    case Kind::kUint: return "uint";
    case Kind::kUint8: return "uint8";
    case Kind::kUint16: return "uint16";
    case Kind::kUint32: return "uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kFloat32: return "float32";
    case Kind::kFloat64: return "float64";
    case Kind::kComplex64: return "complex64";
    case Kind::kComplex128: return "complex128";
    case Kind::kString: return "string";
    case Kind::kBytes:
    case Kind::kRawJSON:
    case Kind::kList: return "slice";
    case Kind::kArray: return "array";
    case Kind::kMap: return "map";
    case Kind::kTime:
    case Kind::kOrderedMap:
    case Kind::kRecord: return "struct";
    case Kind::kPointer: return "ptr";
    case Kind::kAny:
    case Kind::kError: return "interface";
    case Kind::kFunc: return "func";
  }
  return "invalid";
}

NativeType::NativeType(const NativeType& o)
    : kind(o.kind),
      name(o.name),
      component(o.component),
      written_name(o.written_name),
      size(o.size),
      align(o.align),
      length(o.length),
      elem(o.elem),
      key(o.key),
      fits_any_inline(o.fits_any_inline),
      trivial_in_any(o.trivial_in_any),
      ops(o.ops),
      list(o.list),
      map(o.map),
      ref(o.ref),
      record(o.record),
      func(o.func),
      entries(o.entries),
      hooks_(o.hooks_.load(std::memory_order_acquire)) {}

void SetCodecHooks(const NativeType* t, const CodecHooks* hooks) { t->hooks_.store(hooks, std::memory_order_release); }

const NativeType* Deref(const NativeType* t) {
  while (t != nullptr && t->kind == Kind::kPointer) t = t->elem;
  return t;
}

bool IsEmptyValue(const NativeType* t, const void* v) {
  switch (t->kind) {
    case Kind::kBool: return !*static_cast<const bool*>(v);
    case Kind::kInt:
    case Kind::kInt64: return *static_cast<const std::int64_t*>(v) == 0;
    case Kind::kInt8: return *static_cast<const std::int8_t*>(v) == 0;
    case Kind::kInt16: return *static_cast<const std::int16_t*>(v) == 0;
    case Kind::kInt32: return *static_cast<const std::int32_t*>(v) == 0;
    case Kind::kUint:
    case Kind::kUint64: return *static_cast<const std::uint64_t*>(v) == 0;
    case Kind::kUint8: return *static_cast<const std::uint8_t*>(v) == 0;
    case Kind::kUint16: return *static_cast<const std::uint16_t*>(v) == 0;
    case Kind::kUint32: return *static_cast<const std::uint32_t*>(v) == 0;
    case Kind::kFloat32: return *static_cast<const float*>(v) == 0;
    case Kind::kFloat64: return *static_cast<const double*>(v) == 0;
    case Kind::kComplex64: return *static_cast<const std::complex<float>*>(v) == std::complex<float>();
    case Kind::kComplex128: return *static_cast<const std::complex<double>*>(v) == std::complex<double>();
    case Kind::kString: return static_cast<const std::string*>(v)->empty();
    case Kind::kBytes: return static_cast<const Bytes*>(v)->empty();
    case Kind::kRawJSON: return static_cast<const RawJSON*>(v)->empty();
    case Kind::kAny: return static_cast<const Any*>(v)->IsNil();
    case Kind::kList: return t->list.size(v) == 0;
    case Kind::kArray: return t->length == 0;
    case Kind::kMap:
    case Kind::kOrderedMap: return t->map.size(v) == 0;
    case Kind::kPointer: return t->ref.is_null(v);
    case Kind::kInvalid:
    case Kind::kTime:
    case Kind::kError:
    case Kind::kRecord:
    case Kind::kFunc: return false;
  }
  return false;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's strconv.Unquote for a double-quoted literal.
std::optional<std::string> UnquoteDouble(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  out.reserve(q.size());
  for (std::size_t i = 0; i < q.size();) {
    const char c = q[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      const base::DecodedRune r = base::DecodeRune(q.substr(i));
      if (r.rune == base::kRuneError && r.size == 1) return std::nullopt;
      out.append(q.substr(i, static_cast<std::size_t>(r.size)));
      i += static_cast<std::size_t>(r.size);
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    const char e = q[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > q.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < n; ++k) {
          const int d = HexDigit(q[i + k]);
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<std::uint32_t>(d);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          base::AppendRune(out, static_cast<char32_t>(v));
        }
        break;
      }
      default: {
        if (e < '0' || e > '7' || i + 2 > q.size()) return std::nullopt;
        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
        for (std::size_t k = 0; k < 2; ++k) {
          const char d = q[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<std::uint32_t>(d - '0');
        }
        if (v > 255) return std::nullopt;
        i += 2;
        out += static_cast<char>(v);
      }
    }
  }
  return out;
}

// Go's rule for a usable JSON key in a tag.
bool IsValidJSONTagName(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kAllowed = "!#$%&()*+-./:;<=>?@[]^_{|}~ ";
  for (unsigned char c : s) {
    if (c >= 0x80) continue;  // letters and digits beyond ASCII
    if (kAllowed.find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (!std::isalnum(c)) return false;
  }
  return true;
}

bool HasOption(std::string_view opts, std::string_view want) {
  while (!opts.empty()) {
    const std::size_t comma = opts.find(',');
    const std::string_view opt = opts.substr(0, comma);
    if (opt == want) return true;
    if (comma == std::string_view::npos) break;
    opts.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<std::string> LookupTag(std::string_view tag, std::string_view key) {
  while (!tag.empty()) {
    std::size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    i = 0;
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' && tag[i] != '"' &&
           tag[i] != 0x7f) {
      ++i;
    }
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    const std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 1);
    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) break;
    const std::string_view quoted = tag.substr(0, i + 1);
    tag.remove_prefix(i + 1);
    if (name == key) return UnquoteDouble(quoted);
  }
  return std::nullopt;
}

const NativeField* RecordInfo::Find(std::string_view name) const {
  for (const NativeField& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace detail {

std::string Written(std::string_view component, std::string_view name) {
  if (component.empty()) return std::string(name);
  std::string out;
  out.reserve(component.size() + 1 + name.size());
  out.append(component).append(".").append(name);
  return out;
}

std::string FuncWritten(const std::vector<const NativeType*>& params, const std::vector<const NativeType*>& results,
                        bool variadic) {
  std::string out = "func(";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ", ";
    out += params[i]->written_name;
  }
  if (variadic) out += params.empty() ? "..." : ", ...";
  out += ")";
  if (results.size() == 1) {
    out += " " + results[0]->written_name;
  } else if (results.size() > 1) {
    out += " (";
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (i > 0) out += ", ";
      out += results[i]->written_name;
    }
    out += ")";
  }
  return out;
}

void NoOp(void*) {}
void NoOp2(void*, const void*) {}
void NoOpMove(void*, void*) {}

const NativeType* NewRecordType(RecordHead head, std::size_t size, std::size_t align, bool fits_any_inline,
                                const ValueOps& ops, const RecordInfo& (*record)()) {
  auto* t = new NativeType;
  t->kind = Kind::kRecord;
  t->name = head.name;
  t->component = head.component;
  t->written_name = Written(head.component, head.name);
  t->size = size;
  t->align = align;
  t->fits_any_inline = fits_any_inline;
  t->ops = ops;
  t->record = record;
  return t;
}

RecordInfo BuildRecordInfo(std::initializer_list<FieldSpec> specs) {
  RecordInfo info;
  info.fields.reserve(specs.size());
  for (const FieldSpec& s : specs) {
    NativeField f;
    f.type = s.type();
    f.tag = s.tag;
    f.embedded = s.embedded;
    f.offset = s.offset;
    // An embedded field is named after its type, through one reference.
    f.name = s.embedded ? std::string_view(Deref(f.type)->name) : s.name;
    f.exported = !f.name.empty() && f.name.front() >= 'A' && f.name.front() <= 'Z';

    const std::optional<std::string> json = LookupTag(f.tag, "json");
    const std::string_view tag_json = json ? std::string_view(*json) : std::string_view();
    f.json_skip = tag_json == "-";
    const std::size_t comma = tag_json.find(',');
    const std::string_view tag_name = tag_json.substr(0, comma);
    const std::string_view opts = comma == std::string_view::npos ? std::string_view() : tag_json.substr(comma + 1);
    f.json_name = IsValidJSONTagName(tag_name) ? std::string(tag_name) : std::string(f.name);
    f.omitempty = HasOption(opts, "omitempty");
    f.json_string = HasOption(opts, "string");
    f.wire_name = tag_name.empty() || tag_name == "-" ? std::string(f.name) : std::string(tag_name);
    f.description = LookupTag(f.tag, "description").value_or("");
    info.fields.push_back(std::move(f));
  }
  for (std::uint32_t i = 0; i < info.fields.size(); ++i) {
    if (info.fields[i].exported) info.wire_order.push_back(i);
  }
  std::stable_sort(info.wire_order.begin(), info.wire_order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return info.fields[a].wire_name < info.fields[b].wire_name;
  });
  return info;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Any

void* Any::Allocate(const NativeType* t) {
  if (t->fits_any_inline) return buf_;
  heap_ = ::operator new(t->size, std::align_val_t(t->align));
  return heap_;
}

void Any::Reset() noexcept {
  if (type_ == nullptr) return;
  const NativeType* t = type_;
  type_ = nullptr;
  if (t->trivial_in_any) return;
  if (t->fits_any_inline) {
    t->ops.destroy(buf_);
  } else {
    t->ops.destroy(heap_);
    ::operator delete(heap_, std::align_val_t(t->align));
  }
}

void* Any::Emplace(const NativeType* t) {
  Reset();
  if (t == nullptr) return nullptr;
  if (t->ops.construct == nullptr) throw std::logic_error("zarvo/schema: Any cannot hold " + t->written_name);
  void* p = Allocate(t);
  try {
    t->ops.construct(p);
  } catch (...) {
    if (!t->fits_any_inline) ::operator delete(heap_, std::align_val_t(t->align));
    throw;
  }
  type_ = t;
  return p;
}

Any::Any(const NativeType* t, const void* value) {
  if (t == nullptr) return;
  if (t->trivial_in_any) {
    std::memcpy(buf_, value, t->size);
    type_ = t;
    return;
  }
  if (t->ops.copy_construct == nullptr) throw std::logic_error("zarvo/schema: Any cannot copy " + t->written_name);
  void* p = Allocate(t);
  try {
    t->ops.copy_construct(p, value);
  } catch (...) {
    if (!t->fits_any_inline) ::operator delete(heap_, std::align_val_t(t->align));
    throw;
  }
  type_ = t;
}

Any::Any(const Any& o) : Any(o.type_, o.Data()) {}

void Any::StealFrom(Any& o) noexcept {
  if (o.type_ == nullptr) return;
  if (o.type_->trivial_in_any) {
    std::memcpy(buf_, o.buf_, kInlineSize);  // a fixed size: two moves, no call
    type_ = std::exchange(o.type_, nullptr);
  } else if (o.type_->fits_any_inline) {
    o.type_->ops.move_construct(buf_, o.buf_);
    type_ = o.type_;
    o.Reset();
  } else {
    heap_ = o.heap_;
    type_ = o.type_;
    o.type_ = nullptr;
  }
}

Any& Any::operator=(const Any& o) {
  if (this != &o) {
    Any copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Any& Any::operator=(Any&& o) noexcept {
  if (this != &o) {
    Reset();
    StealFrom(o);
  }
  return *this;
}

std::string_view Any::TypeName() const {
  return type_ == nullptr ? std::string_view("<nil>") : std::string_view(type_->written_name);
}

}  // namespace zarvo::schema
