// The model default table: rows that give, for every model name starting
// with a row's prefix, a default context length (and optionally an output
// limit, a modality and costs). Clients apply the longest matching prefix.
// The program ships a built-in table; the administrator's rows replace
// built-in rows of the same prefix and add new ones; OpenRouter's public
// model list can be turned into rows for clients to take.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/modeldefaults.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::aimanager {

// The built-in rows (a prefix and a context length each), ordered by
// prefix.
const std::vector<domain::ModelDefault>& BuiltinModelDefaults();

// One row per prefix, ordered by prefix: the base rows, each replaced whole
// by an override row of the same prefix; override rows with an empty prefix
// are skipped.
std::vector<domain::ModelDefault> MergeModelDefaults(const std::vector<domain::ModelDefault>& base,
                                                     const std::vector<domain::ModelDefault>& overrides);

// A model id without the provider part OpenRouter puts in front
// ("openai/gpt-4o" gives "gpt-4o", "a/b/c" gives "b/c"), trimmed.
std::string StripProviderPrefix(std::string_view id);

// Rows from the OpenRouter-style model list at `url`: per model name (the
// id without its provider part) the largest positive context length,
// ordered by name. `ctx` bounds the request (also bounded at 15 s).
zarvo::base::Result<std::vector<domain::ModelDefault>> FetchOpenRouterModels(
    const wendrel::concurrency::ContextPtr& ctx, const std::string& url);

}  // namespace quillnest::aimanager
