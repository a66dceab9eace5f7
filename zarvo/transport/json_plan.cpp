#include "zarvo/transport/json_plan.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace zarvo::transport::json_detail {

namespace {

using schema::Kind;
using schema::NativeField;
using schema::NativeType;

// A field found while flattening a record, before Go's dominance rules pick
// one field per name.
struct Candidate {
  std::string name;
  bool tagged = false;
  std::vector<std::uint32_t> index;  // field positions from the root record down
  std::vector<Hop> via;
  const NativeField* field = nullptr;
};

// A record reached through embedding, still to be expanded.
struct Pending {
  const NativeType* type = nullptr;
  std::vector<std::uint32_t> index;
  std::vector<Hop> via;
};

bool IsQuotableKind(Kind k) {
  return k == Kind::kBool || schema::IsInteger(k) || schema::IsFloat(k) || k == Kind::kString;
}

// True when the field's json tag names it (a valid, non-empty name).
bool IsTagged(const NativeField& f) {
  const std::optional<std::string> tag = f.Tag("json");
  if (!tag) return false;
  const std::string_view name = std::string_view(*tag).substr(0, tag->find(','));
  return !name.empty() && name == f.json_name;
}

// Go's field promotion: a breadth-first walk over embedded records; per
// name the shallowest field wins, a tagged one breaks a tie at the same
// depth, and any other tie drops the name. A record type met twice at one
// depth hides its fields there; one met again deeper is not expanded.
std::vector<Candidate> FlattenFields(const NativeType* root) {
  std::vector<Candidate> found;
  std::vector<Pending> current;
  std::vector<Pending> next{Pending{root, {}, {}}};
  std::map<const NativeType*, int> count;
  std::map<const NativeType*, int> next_count;
  std::map<const NativeType*, bool> visited;

  while (!next.empty()) {
    current.swap(next);
    next.clear();
    count.swap(next_count);
    next_count.clear();
    for (const Pending& p : current) {
      if (visited[p.type]) continue;
      visited[p.type] = true;
      const auto fields = p.type->Fields();
      for (std::uint32_t i = 0; i < fields.size(); ++i) {
        const NativeField& f = fields[i];
        const NativeType* target = schema::Deref(f.type);
        if (f.embedded) {
          if (!f.exported && (target == nullptr || target->kind != Kind::kRecord)) continue;
        } else if (!f.exported) {
          continue;
        }
        if (f.json_skip) continue;
        const bool tagged = IsTagged(f);
        std::vector<std::uint32_t> index = p.index;
        index.push_back(i);
        if (tagged || !f.embedded || target == nullptr || target->kind != Kind::kRecord) {
          Candidate c{f.json_name, tagged, std::move(index), p.via, &f};
          found.push_back(c);
          // A record type embedded twice at this depth: keep a second copy so
          // that the tie below drops the name.
          if (count[p.type] > 1) found.push_back(std::move(c));
          continue;
        }
        if (++next_count[target] == 1) {
          std::vector<Hop> via = p.via;
          via.push_back(Hop{f.offset, f.type->kind == Kind::kPointer ? f.type : nullptr});
          next.push_back(Pending{target, std::move(index), std::move(via)});
        }
      }
    }
  }

  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.index.size() != b.index.size()) return a.index.size() < b.index.size();
    if (a.tagged != b.tagged) return a.tagged;
    return a.index < b.index;
  });
  std::vector<Candidate> kept;
  for (std::size_t i = 0; i < found.size();) {
    std::size_t j = i + 1;
    while (j < found.size() && found[j].name == found[i].name) ++j;
    const bool tie =
        j - i > 1 && found[i].index.size() == found[i + 1].index.size() && found[i].tagged == found[i + 1].tagged;
    if (!tie) kept.push_back(std::move(found[i]));
    i = j;
  }
  std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.index < b.index; });
  return kept;
}

class PlanCache {
 public:
  const TypePlan* Get(const NativeType* t) {
    std::lock_guard lock(mu_);
    return Build(t);
  }

 private:
  // Called with mu_ held. The node is registered before its parts are built,
  // so types that refer to themselves (through Box) end the recursion.
  TypePlan* Build(const NativeType* t) {
    auto [it, inserted] = plans_.try_emplace(t);
    if (!inserted) return it->second.get();
    it->second = std::make_unique<TypePlan>();
    TypePlan* p = it->second.get();
    p->type = t;
    p->kind = t->kind;
    switch (t->kind) {
      case Kind::kList:
        p->elem = Build(t->elem);
        if (t->elem->kind == Kind::kUint8) p->special = Special::kByteList;
        break;
      case Kind::kArray:
      case Kind::kPointer: p->elem = Build(t->elem); break;
      case Kind::kMap:
      case Kind::kOrderedMap:
        p->key = Build(t->key);
        p->elem = Build(t->elem);
        break;
      case Kind::kRecord: BuildRecord(p); break;
      case Kind::kString:
        if (t == schema::TypeOf<JSONNumber>()) p->special = Special::kNumber;
        break;
      default: break;
    }
    return p;
  }

  void BuildRecord(TypePlan* p) {
    for (Candidate& c : FlattenFields(p->type)) {
      FieldPlan f;
      f.name = c.name;
      f.key = ",";
      AppendQuotedKey(f.key, f.name, false);
      f.key += ':';
      f.key_html = ",";
      AppendQuotedKey(f.key_html, f.name, true);
      f.key_html += ':';
      f.raw_key = base::JSONPlainPrefix(f.name, false) == f.name.size();
      f.plan = Build(c.field->type);
      f.offset = c.field->offset;
      f.via = std::move(c.via);
      f.omitempty = c.field->omitempty;
      const NativeType* ft = c.field->type->kind == Kind::kPointer ? c.field->type->elem : c.field->type;
      f.quoted = c.field->json_string && IsQuotableKind(ft->kind);
      p->fields.push_back(std::move(f));
    }
    constexpr std::size_t kScanLimit = 8;
    if (p->fields.size() > kScanLimit) {
      for (std::uint32_t i = 0; i < p->fields.size(); ++i) p->by_name.emplace_back(p->fields[i].name, i);
      std::sort(p->by_name.begin(), p->by_name.end());
    }
  }

  std::mutex mu_;
  std::unordered_map<const NativeType*, std::unique_ptr<TypePlan>> plans_;
};

PlanCache& Cache() {
  static PlanCache* cache = new PlanCache;  // never destroyed: plans outlive every static user
  return *cache;
}

}  // namespace

int TypePlan::FindExact(std::string_view name, std::size_t hint) const {
  if (hint < fields.size() && fields[hint].name == name) return static_cast<int>(hint);
  if (by_name.empty()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  auto it = std::lower_bound(by_name.begin(), by_name.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  return it != by_name.end() && it->first == name ? static_cast<int>(it->second) : -1;
}

int TypePlan::FindFolded(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (base::EqualFoldAscii(fields[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

const TypePlan* PlanFor(const NativeType* t) {
  // A small per-thread memo in front of the shared table keeps the lock off
  // the hot path (dynamic values look their plan up on every write).
  struct Slot {
    const NativeType* type = nullptr;
    const TypePlan* plan = nullptr;
  };
  constexpr std::size_t kSlots = 64;
  thread_local Slot memo[kSlots];
  Slot& s = memo[(reinterpret_cast<std::uintptr_t>(t) >> 4) % kSlots];
  if (s.type == t) return s.plan;
  const TypePlan* p = Cache().Get(t);
  s = Slot{t, p};
  return p;
}

}  // namespace zarvo::transport::json_detail
