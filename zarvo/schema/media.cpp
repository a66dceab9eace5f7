#include "zarvo/schema/media.h"

#include <vector>

#include "zarvo/base/text.h"

namespace zarvo::schema {

namespace {

constexpr std::string_view kMimeKey = "mime";
constexpr std::string_view kSrcKey = "src";
constexpr std::string_view kMimeField = "Mime";
constexpr std::string_view kSrcField = "Src";
constexpr std::string_view kDataScheme = "data:";
constexpr std::string_view kFileScheme = "file:";
constexpr std::string_view kHttpsScheme = "https:";
constexpr std::size_t kShownSrcBytes = 48;

const base::Error& kErrMediaNil = *new base::Error("media value is nil");
const base::Error& kErrMediaMapFields = *new base::Error("media value must carry \"mime\" and \"src\" string fields");
const base::Error& kErrMediaMissingMime = *new base::Error("media value is missing the \"mime\" field");
const base::Error& kErrMediaMissingSrc = *new base::Error("media value is missing the \"src\" field");

// The chain of fields that reaches `name` in record t, looking through
// embedded records level by level so that the shallowest field wins; empty
// when there is none or when two fields at the same depth share the name.
std::vector<const NativeField*> FieldPath(const NativeType* t, std::string_view name) {
  struct Candidate {
    const NativeType* record;
    std::vector<const NativeField*> path;
  };
  std::vector<Candidate> level{{t, {}}};
  // The depth bound guards against records that embed themselves through a
  // reference.
  for (int depth = 0; depth < 32 && !level.empty(); ++depth) {
    int hits = 0;
    std::vector<const NativeField*> found;
    std::vector<Candidate> next;
    for (const Candidate& c : level) {
      for (const NativeField& f : c.record->Fields()) {
        if (f.name == name) {
          ++hits;
          found = c.path;
          found.push_back(&f);
        } else if (const NativeType* inner = Deref(f.type); f.embedded && inner->kind == Kind::kRecord) {
          next.push_back(Candidate{inner, c.path});
          next.back().path.push_back(&f);
        }
      }
    }
    if (hits == 1) return found;
    if (hits > 1) return {};
    level = std::move(next);
  }
  return {};
}

// The value at the end of a field path, or nullptr when an embedded
// reference on the way is null.
const void* FollowPath(const void* v, const std::vector<const NativeField*>& path) {
  for (const NativeField* f : path) {
    v = f->In(v);
    for (const NativeType* t = f->type; t->kind == Kind::kPointer; t = t->elem) {
      if (t->ref.is_null(v)) return nullptr;
      v = t->ref.get(v);
    }
  }
  return v;
}

const NativeType* TextFieldType(const NativeType* t, std::string_view name) {
  const std::vector<const NativeField*> path = FieldPath(t, name);
  if (path.empty() || path.back()->type->kind != Kind::kString) return nullptr;
  return path.back()->type;
}

std::string TextField(const NativeType* t, const void* v, std::string_view name) {
  const void* p = FollowPath(v, FieldPath(t, name));
  return p == nullptr ? std::string() : *static_cast<const std::string*>(p);
}

// A text held directly or inside an Any; nullptr otherwise.
const std::string* AsText(const NativeType* t, const void* v) {
  if (t->kind == Kind::kAny) {
    const Any& a = *static_cast<const Any*>(v);
    if (a.IsNil()) return nullptr;
    t = a.Type();
    v = a.Data();
  }
  return t->kind == Kind::kString ? static_cast<const std::string*>(v) : nullptr;
}

struct MimeSrc {
  std::string mime;
  std::string src;
};

base::Result<MimeSrc> ReadMedia(const NativeType* t, const void* v) {
  if (t != nullptr && t->kind == Kind::kAny) {
    const Any& a = *static_cast<const Any*>(v);
    t = a.Type();
    v = a.Data();
  }
  const NativeType* const original = t;
  while (t != nullptr && t->kind == Kind::kPointer) {
    if (t->ref.is_null(v)) return base::Fail(kErrMediaNil);
    v = t->ref.get(v);
    t = t->elem;
  }
  if (t != nullptr && t == TypeOf<Media>()) {
    const Media& m = *static_cast<const Media*>(v);
    return MimeSrc{m.mime, m.src};
  }
  if (t != nullptr && IsMediaStructType(t)) return MimeSrc{TextField(t, v, kMimeField), TextField(t, v, kSrcField)};
  if (t != nullptr && t->kind == Kind::kMap && t->key->kind == Kind::kString) {
    const std::string* mime = nullptr;
    const std::string* src = nullptr;
    t->ForEachEntry(v, [&](const void* k, const void* val) {
      const std::string& key = *static_cast<const std::string*>(k);
      if (key == kMimeKey) mime = AsText(t->elem, val);
      if (key == kSrcKey) src = AsText(t->elem, val);
    });
    if (mime == nullptr || src == nullptr) return base::Fail(kErrMediaMapFields);
    return MimeSrc{*mime, *src};
  }
  return base::Fail(base::Errorf("media value must be a {{mime, src}} map or schema.Media, got {}",
                                 original == nullptr ? std::string_view("<nil>") : original->written_name));
}

bool ValidMime(std::string_view mime) {
  return mime.find('/') != std::string_view::npos && mime.front() != '/' && mime.back() != '/' &&
         mime.find_first_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

base::Error MediaInlineTooLargeError::ToError() const {
  return base::Errorf("inline media data: URL is {} bytes, exceeding the {} byte limit", size, limit)
      .WithDetail(std::make_shared<MediaInlineTooLargeError>(*this));
}

bool IsMediaStructType(const NativeType* t) {
  return t != nullptr && t->kind == Kind::kRecord && TextFieldType(t, kMimeField) != nullptr &&
         TextFieldType(t, kSrcField) != nullptr;
}

base::Status ValidateMediaValue(const NativeType* t, const void* value) {
  auto read = ReadMedia(t, value);
  if (!read) return base::Fail(read.error());
  const std::string_view mime = read->mime;
  const std::string_view src = read->src;

  if (mime.empty()) return base::Fail(kErrMediaMissingMime);
  if (!ValidMime(mime)) {
    return base::Fail(base::Errorf("media mime {} is not a valid type/subtype pair", base::Quote(mime)));
  }
  if (src.empty()) return base::Fail(kErrMediaMissingSrc);
  if (src.starts_with(kDataScheme)) {
    const auto size = static_cast<std::int64_t>(src.size());
    if (size > kMediaInlineLimit) return base::Fail(MediaInlineTooLargeError(size, kMediaInlineLimit).ToError());
    return {};
  }
  if (src.starts_with(kFileScheme) || src.starts_with(kHttpsScheme)) return {};
  std::string shown(src.substr(0, kShownSrcBytes));
  if (src.size() > kShownSrcBytes) shown += "...";
  return base::Fail(base::Errorf("media src must be a data:, file:, or https: reference, got {}", base::Quote(shown)));
}

}  // namespace zarvo::schema
