/*
 * Defines the fixed budget error and builds the refusal that wraps it with the limit.
 */
#include "zarvo/transport/decode_budget.h"

namespace zarvo::transport {

// Never freed, so the reference stays valid while static objects are destroyed.
const base::Error& kErrDecodeBudget = *new base::Error("decode budget exceeded");

base::Error DecodeBudget::Exceeded() const {
  return base::Wrapf(kErrDecodeBudget, "{}: the decoded value needs more than {} bytes", kErrDecodeBudget, limit_);
}

}  // namespace zarvo::transport
