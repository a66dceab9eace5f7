// The public entry of the declaration reader: it forwards to the front end.
#include "zarvo/script/object_schema.h"

#include <utility>

#include "zarvo/internal/script/frontend/object_schema.h"

namespace zarvo::script {

base::Result<std::vector<schema::ObjectDesc>> ParseAllObjectDescs(std::string source) {
  return internal::script::frontend::ParseAllObjectDescs(std::move(source));
}

}  // namespace zarvo::script
