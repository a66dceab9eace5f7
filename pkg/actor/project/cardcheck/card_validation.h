// Card validation: a pure check of a card id and its full text, run before
// any card text is written and offered on its own as a call. The result is a
// list of structured errors (a stable code, the field concerned, a message
// for people); an empty list means the card is valid. Validation never
// fails and has no side effects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "pkg/cards/fwd.h"

namespace quillnest::domain {
struct WikiValidateCardReq;
struct WikiValidateCardResp;
}  // namespace quillnest::domain

namespace quillnest::project {

struct CardValidationError {
  std::string Code;     // lower snake case, stable
  std::string Field;    // a front-matter key, a dotted data path, or "-"
  std::string Message;  // for people

  friend bool operator==(const CardValidationError&, const CardValidationError&) = default;
};

using CardValidationErrors = std::vector<CardValidationError>;

// The full check of a card text; errors in the order they are found.
CardValidationErrors ValidateCardStructured(std::string_view id, std::string_view text);
// Nothing when the card is valid, else an error "card %q: <first message>".
zarvo::base::Result<void> ValidateCard(std::string_view id, std::string_view text);
// As ValidateCard, with the field the first error concerns named after the
// message, as ` (field "<field>")`, so that a form can show the error at
// that field; an error about the whole text (no front matter) names none.
zarvo::base::Result<void> ValidateCardNamingField(std::string_view id, std::string_view text);

// The text opens with "---" and has a second "---" at or after its fourth byte.
bool HasFrontmatter(std::string_view text);
// Built-in ("__builtin_...") and outside-source ("x:y") card ids.
bool IsSystemCardID(std::string_view id);

// The value of a top-level (not indented) front-matter line with `key`,
// trimmed and stripped of one pair of matching outer quotes; "" without one.
std::string FrontmatterValue(std::string_view text, std::string_view key);

// Long values embedded in messages are cut to 512 bytes plus "...(truncated)".
std::string CutForMessage(std::string_view value);

// The answer of the card check call: every error, Valid when there is none.
domain::WikiValidateCardResp ValidateCardCall(const domain::WikiValidateCardReq& req);

// The checks of a task card whose exec kind is "script" (none otherwise):
// its execution settings, and its body's script compiled on trial.
CardValidationErrors ValidateCardScript(const cards::CardRecord& card);
// Compiles and links `source` on a fresh runtime without running it.
zarvo::base::Result<void> ProbeScriptCompile(std::string_view source);
// Two or more dot-separated segments, each a letter then letters, digits,
// "_" or "-".
bool IsDottedCallableID(std::string_view id);

// The per-type checks of task cards (status, due, priority, execution, the
// closing call, category, template role), on a repaired card.
CardValidationErrors ValidateTaskCard(const cards::CardRecord& card);

}  // namespace quillnest::project
