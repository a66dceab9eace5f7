// The calls an actor offers to other applications: those registered with
// the cross-app setting (RegCfg::cross_app), with the schema ids their
// parameters, results and stream pieces travel under. The runtime reads
// them to tell peer runtimes which services they may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wendrel/actor/handler_table.h"

namespace wendrel::app {

struct CrossAppCallable {
  std::string CallID;
  std::vector<std::uint64_t> ParamSchemaIDs;
  std::vector<std::uint64_t> ReturnSchemaIDs;
  std::uint64_t ChunkSchemaID = 0;  // 0: not streaming, or untyped chunks
};

// The cross-app calls of `table` (a cell's table, as HandlerTableFor gives
// it), in call id order; empty for a null table or one of another kind.
std::vector<CrossAppCallable> CrossAppCallables(const actor::HandlerTablePtr& table);

}  // namespace wendrel::app
