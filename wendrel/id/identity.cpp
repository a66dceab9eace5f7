/*
 * Names identity kinds and expands a role into itself and its dotted prefixes.
 */
#include "wendrel/id/identity.h"

#include <algorithm>

namespace wendrel::id {

std::string_view String(IdentityKind kind) {
  switch (kind) {
    case IdentityKind::kAnonymous: return kKindAnonymous;
    case IdentityKind::kToken: return kKindToken;
    case IdentityKind::kAppCertificate: return kKindAppCertificate;
  }
  return {};
}

std::vector<Role> Role::Effective() const {
  std::vector<Role> out;
  out.reserve(1 + static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '.')));
  out.push_back(*this);
  // Each dot, from the last to the first, ends one shorter prefix.
  for (std::size_t end = text_.size(); end > 0;) {
    // For "a..b", end goes 4, 2, 1, giving "a." and "a". A dot at 0 ends the loop, as end - 1
    // would wrap.
    const std::size_t dot = text_.rfind('.', end - 1);
    if (dot == std::string::npos) break;
    out.emplace_back(std::string_view(text_).substr(0, dot));
    end = dot;
  }
  return out;
}

}  // namespace wendrel::id
