// Reading a value another actor answered with as the record it stands for:
// the record itself, raw JSON bytes, or any other value through its JSON
// form (keys matched without regard to case).
#pragma once

#include "zarvo/base/error.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::aiaggregator {

template <class T>
zarvo::base::Result<T> DecodeValue(const zarvo::schema::Any& v) {
  namespace zb = zarvo::base;
  if (const T* r = v.Get<T>()) return *r;
  T out{};
  if (const auto* b = v.Get<zarvo::schema::Bytes>()) {
    if (b->str().empty()) return out;
    if (zb::Status st = zarvo::transport::UnmarshalJSON(b->str(), out); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "decode bytes: {}", st.error().Text()));
    }
    return out;
  }
  zb::Result<std::string> m = zarvo::transport::MarshalJSON(v);
  if (!m) return zb::Fail(zb::Wrapf(m.error(), "re-marshal {}: {}", v.TypeName(), m.error().Text()));
  if (zb::Status st = zarvo::transport::UnmarshalJSON(*m, out); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "decode {}: {}", v.TypeName(), st.error().Text()));
  }
  return out;
}

}  // namespace quillnest::aiaggregator
