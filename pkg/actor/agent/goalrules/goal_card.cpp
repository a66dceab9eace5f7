// The goal card rules that need no actor.
#include "pkg/actor/agent/goalrules/goal_card.h"

#include "zarvo/base/text.h"

namespace quillnest::agent::goalrules {

std::string TaskCardBody(std::string_view raw) {
  const std::string_view t = zarvo::base::TrimSpace(raw);
  if (!t.starts_with("---\n") && !t.starts_with("---\r\n")) return std::string(t);
  // The search starts past the four characters of "---\n", so that opening line break cannot
  // double as the start of the closing marker. Skipping end + 4 then drops the break and its three
  // dashes.
  const std::size_t end = t.find("\n---", 4);
  if (end == std::string_view::npos) return std::string(t);
  return std::string(zarvo::base::TrimSpace(t.substr(end + 4)));
}

}  // namespace quillnest::agent::goalrules
