#include "wendrel/internal/handler/handover.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <unordered_map>
#include <vector>

namespace wendrel::internal::handler {

namespace zs = zarvo::schema;

namespace {

// True when copying a value of the reference type `t` shares its target
// (std::shared_ptr) rather than copying it (std::optional, Box): a non-null
// reference and its copy are compared.
bool CopySharesTarget(const zs::NativeType* t) {
  if (t->ops.construct == nullptr || t->ops.copy_construct == nullptr || t->ops.destroy == nullptr ||
      t->ref.make == nullptr || t->ref.get == nullptr) {
    return true;  // cannot tell: assume the worst
  }
  const std::align_val_t align{t->align == 0 ? alignof(std::max_align_t) : t->align};
  void* a = ::operator new(t->size, align);
  void* b = ::operator new(t->size, align);
  t->ops.construct(a);
  (void)t->ref.make(a);
  t->ops.copy_construct(b, a);
  const bool shared = t->ref.get(a) == t->ref.get(b);
  t->ops.destroy(b);
  t->ops.destroy(a);
  ::operator delete(b, align);
  ::operator delete(a, align);
  return shared;
}

// Walks the type graph; a type already on the way counts as travelling (a
// recursive type travels when nothing else along it forbids it).
bool Walk(const zs::NativeType* t, std::vector<const zs::NativeType*>& seen) {
  if (t == nullptr) return false;
  for (const zs::NativeType* s : seen) {
    if (s == t) return true;
  }
  if (t->Hooks() != nullptr) return false;
  seen.push_back(t);
  switch (t->kind) {
    case zs::Kind::kBool:
    case zs::Kind::kInt:
    case zs::Kind::kInt8:
    case zs::Kind::kInt16:
    case zs::Kind::kInt32:
    case zs::Kind::kInt64:
    case zs::Kind::kUint:
    case zs::Kind::kUint8:
    case zs::Kind::kUint16:
    case zs::Kind::kUint32:
    case zs::Kind::kUint64:
    case zs::Kind::kString:
    case zs::Kind::kBytes: return true;
    case zs::Kind::kList:
    case zs::Kind::kArray: return Walk(t->elem, seen);
    case zs::Kind::kMap:
      return t->key != nullptr && t->key->kind == zs::Kind::kString && t->key->Hooks() == nullptr &&
             Walk(t->elem, seen);
    case zs::Kind::kPointer: return !CopySharesTarget(t) && Walk(t->elem, seen);
    case zs::Kind::kRecord: {
      // An embedded record's fields, and two fields of one key, are where
      // JSON drops or merges members.
      const std::span<const zs::NativeField> fields = t->Fields();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        const zs::NativeField& f = fields[i];
        if (!f.exported || f.embedded || f.json_skip || f.json_string) return false;
        for (std::size_t j = 0; j < i; ++j) {
          if (fields[j].json_name == f.json_name) return false;
        }
        if (!Walk(f.type, seen)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// True when a value of `t` may hold a byte string.
bool HoldsBytes(const zs::NativeType* t, std::vector<const zs::NativeType*>& seen) {
  if (t == nullptr) return false;
  for (const zs::NativeType* s : seen) {
    if (s == t) return false;
  }
  seen.push_back(t);
  switch (t->kind) {
    case zs::Kind::kBytes: return true;
    case zs::Kind::kList:
    case zs::Kind::kArray:
    case zs::Kind::kMap:
    case zs::Kind::kPointer: return HoldsBytes(t->elem, seen);
    case zs::Kind::kRecord:
      for (const zs::NativeField& f : t->Fields()) {
        if (HoldsBytes(f.type, seen)) return true;
      }
      return false;
    default: return false;
  }
}

bool Compute(const zs::NativeType* type) {
  if (type == nullptr || type->kind != zs::Kind::kRecord) return false;
  std::vector<const zs::NativeType*> seen;
  return Walk(type, seen);
}

}  // namespace

bool TravelsAsValue(const zs::NativeType* type) {
  if (type == nullptr || type->kind != zs::Kind::kRecord) return false;
  // Each thread keeps its own answers, so the common path takes no lock
  // that the threads serving calls would contend for.
  thread_local std::unordered_map<const zs::NativeType*, bool> known;
  if (auto it = known.find(type); it != known.end()) return it->second;
  const bool travels = Compute(type);
  known.emplace(type, travels);
  return travels;
}

const zs::NativeType* HandedRequestOf(const actor::Handler& fn) {
  if (!fn) return nullptr;
  const zs::NativeType* request = nullptr;
  for (const actor::HandlerParam& p : fn.Params()) {
    if (p.IsEmitter()) continue;
    if (request != nullptr) return nullptr;
    request = p.type;
  }
  if (!TravelsAsValue(request)) return nullptr;
  std::vector<const zs::NativeType*> seen;
  return HoldsBytes(request, seen) ? request : nullptr;
}

}  // namespace wendrel::internal::handler
