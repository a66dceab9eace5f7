/*
 * Joins several errors into one payload that can be read as text, as a list of descriptors or as a
 * chain of causes. Each part is described by FromError on the same fallback, so its fields fill
 * whatever a part does not offer.
 */
#include "zarvo/diagnostics/multi_error.h"

#include <memory>

#include <fmt/format.h>

#include "zarvo/diagnostics/code_table.h"

namespace zarvo::diagnostics {

std::string MultiError::Text() const {
  // No entries give an empty text, but a list of only empty entries goes on to give "0
  // diagnostics: ".
  if (errors_.empty()) return {};
  std::string joined;
  int count = 0;
  for (const auto& e : errors_) {
    if (!e) continue;
    // Counting only non-empty entries keeps the separator right: "first", empty, "second" gives "2
    // diagnostics: first; second".
    if (count++ > 0) joined.append("; ");
    joined.append(e->Text());
  }
  return fmt::format("{} diagnostics: {}", count, joined);
}

std::vector<Descriptor> MultiError::Diagnostics() const {
  std::vector<Descriptor> out;
  out.reserve(errors_.size());
  for (const auto& e : errors_) {
    if (e) out.push_back(FromError(&*e, fallback_));
  }
  return out;
}

std::vector<Value::Map> MultiError::Envelope() const {
  std::vector<Value::Map> out;
  for (const Descriptor& d : Diagnostics()) out.push_back(d.Envelope());
  return out;
}

std::string MultiError::MarshalJSON() const {
  Value::List list;
  for (auto& m : Envelope()) list.emplace_back(std::move(m));
  return diagnostics::MarshalJSON(Value(std::move(list)));
}

Offered<std::string> MultiError::DiagnosticCode() const { return kCodeMultipleDiagnostics; }

Offered<Category> MultiError::DiagnosticCategory() const {
  return fallback_.category.empty() ? Category(kCategoryLoad) : fallback_.category;
}

Offered<std::string> MultiError::DiagnosticPath() const {
  return fallback_.path.empty() ? std::string(kMultiErrorPath) : fallback_.path;
}

Offered<std::optional<Descriptor>> MultiError::DiagnosticCause() const {
  // Built from the last entry backwards so each link is moved, not copied.
  std::optional<Descriptor> chain;
  for (auto it = errors_.rbegin(); it != errors_.rend(); ++it) {
    if (!*it) continue;
    Descriptor link = FromError(&**it, fallback_);
    // Replaces any cause FromError set, from the part or the fallback, with the next link. For A,
    // B the loop makes B with no cause, then A caused by B.
    link.cause = chain ? std::make_unique<Descriptor>(*std::move(chain)) : nullptr;
    chain = std::move(link);
  }
  // Constructed in place so that the answer counts as offered even when the chain is empty.
  return Offered<std::optional<Descriptor>>(std::in_place, std::move(chain));
}

std::optional<base::Error> NewMultiErrorWithFallback(std::vector<std::optional<base::Error>> errors,
                                                     const Descriptor& fallback) {
  if (errors.empty()) return std::nullopt;
  // The size includes empty entries, so a single empty one comes back as nullopt.
  if (errors.size() == 1) return std::move(errors.front());
  Descriptor fb = fallback;
  // Filled in before joining, so the "load" default does not apply to errors built here.
  if (fb.category.empty()) fb.category = kCategoryRuntime;
  auto multi = std::make_shared<const MultiError>(std::move(errors), std::move(fb));
  // The text is read before the pointer is moved, as the object of a member call is evaluated
  // before its arguments.
  return base::Error(multi->Text()).WithDetail(std::move(multi));
}

}  // namespace zarvo::diagnostics
