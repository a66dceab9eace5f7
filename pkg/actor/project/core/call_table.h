// The project actor's call table: every call the actor may offer, in the
// order it registers them, with the options each is registered with.
//
// A row is registered only once its handler exists (a public call is also a
// model's tool, so an empty handler is never offered). Each package of the
// project supplies the handlers of its rows; the start walks the table in
// order and registers the rows that have one. The call ids other code may
// use are in the actor's api.h.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "pkg/actor/project/api.h"
#include "wendrel/actor/kinds.h"

namespace quillnest::project {

struct CallRow {
  std::string_view id;
  wendrel::actor::Visibility visibility;
  std::string_view effect;  // empty: registered without an effect class
  std::string_view label;   // names the call in a failed start's error
};

// All rows, in registration order.
std::span<const CallRow> CallTable();

// The row of `id`; null when the table has none.
const CallRow* FindCall(std::string_view id);

// The start's steps that lie between rows: the file watcher starts after
// the row of kCallWatchFile, the domain is exposed to the children after the
// row of kCallLastBeforeExpose, the first tick is armed after the last row.
inline constexpr std::string_view kCallWatchFile = "project.watch_file";
inline constexpr std::string_view kCallLastBeforeExpose = "project.review_changeset_clear";

}  // namespace quillnest::project
