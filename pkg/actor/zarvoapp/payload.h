// How an invocation's bytes become a script call's arguments and its result
// becomes the reply's bytes, and the budget a manifest's security policy
// gives one call. Pure functions over their arguments.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/app.h"
#include "zarvo/base/error.h"
#include "zarvo/invoke/budget.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::zarvoapp {

// A text longer than 512 bytes as its first 512 bytes and "...(truncated)";
// a shorter one unchanged.
std::string CutText(std::string_view text);

// JSON numbers kept as their literal text become a 64-bit integer when they
// read as a base-10 integer, else a double when they read as one, else stay
// text; maps and lists are normalised member by member. Anything else is
// returned unchanged.
zarvo::schema::Any NormaliseNumbers(zarvo::schema::Any value);

// The callable's parameter names in order, or why they cannot be known.
using ParamNames = std::function<zarvo::base::Result<std::vector<std::string>>()>;

// The arguments of a call of `callable` from its payload:
//   - an empty payload: none;
//   - a binary-codec payload ("TBC...") when the callable has a request
//     schema: one typed argument, a registered native record when the
//     schema's type id names one;
//   - else a JSON list: its elements;
//   - else a JSON object: its members by parameter name (an unknown member
//     fails; "{}" for a one-parameter callable passes the empty object).
// Numbers arrive normalised (NormaliseNumbers).
zarvo::base::Result<std::vector<zarvo::schema::Any>> DecodeRequestPayload(
    std::string_view callable, std::string_view payload, const std::optional<zarvo::schema::TypeDesc>& request_schema,
    const ParamNames& param_names);

// A call's result as reply bytes: nothing for no value; the binary codec
// under the response schema when there is one and the value fits it, JSON
// otherwise.
zarvo::base::Result<std::string> EncodeResponsePayload(const zarvo::schema::Any& value,
                                                       const std::optional<zarvo::schema::TypeDesc>& response_schema);

// The limits of one call: the policy's, the duration in nanoseconds and the
// host calls in 32 bits; no policy gives no limits at all.
zarvo::invoke::ExecutionBudget BudgetFromPolicy(const std::optional<domain::AppSecurityPolicy>& policy);

}  // namespace quillnest::zarvoapp
