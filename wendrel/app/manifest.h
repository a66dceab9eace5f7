// The manifest the container gives its clients: every callable of every
// live actor with its request, chunk and final types and their schema ids,
// the record types those carry, the components that can be read or watched
// and the event kinds that can be followed. Built afresh from the live cells
// on every export; only what one cell's handler table lists may be taken
// from a CellViewCache, which holds it per table version.
//
// Schema ids: a record the container's schema set holds by name keeps its
// id; a built-in record (the protocol's requests) its built-in id; a record
// met under the container's own namespace is registered in the set, and so
// keeps its id for the life of the process; any other record gets the
// smallest id from 128 up that this export has not used yet, valid for this
// export only.
//
// A client receives only what it may call or watch: ManifestForRole keeps
// the public entries for everyone and the diagnostic and admin ones for the
// role "admin" alone; internal entries never leave the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/schema/manifest.h"
#include "zarvo/base/error.h"

namespace wendrel::internal::cell {
class Cell;
class ShapeJournal;
}  // namespace wendrel::internal::cell
namespace wendrel::schema {
class Set;
}  // namespace wendrel::schema

namespace wendrel::app {

// The manifest of `cells` (in any order). `set` (may be null) gives known
// records their ids and keeps the records of its own namespace. Fails with
// "describe struct <namespace>.<name>: <cause>" for a record that cannot be
// described, "manifest register schema <namespace>.<name>: <cause>" when the
// set refuses a new record, and "manifest export: schema id overflow" when
// no id is left.
//
// With kOnePerShape only the first cell of each shape is listed: of the
// cells of one actor type, those with the same services, call ids (and
// their visibility), component slots and event kinds count once. That is
// what a reader of the actor types needs (the topology's cards and actor
// list), at a cost that grows with the kinds of actor and not with their
// number.
enum class ManifestCells { kEvery, kOnePerShape };

// What the last exports read of each cell's handler table (its native
// callables in call-id order, and their part of the cell's shape), kept per
// cell until the table's version moves on. A table's version changes with
// every registration and is never shared by two tables, so a kept entry is
// exactly what reading the table again would give; with a thousand cells of
// one kind an export then reads each table's version instead of copying
// every callable of every cell. Entries of cells that an export no longer
// meets are dropped by it, and those of cells gone by the generation's read
// of their note (ShapeGeneration). Thread-safe (one lock, held only to look
// up and store entries).
class CellViewCache {
 public:
  CellViewCache();
  ~CellViewCache();
  CellViewCache(const CellViewCache&) = delete;
  CellViewCache& operator=(const CellViewCache&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }
  // How many cells it keeps a read of.
  std::size_t Held() const;

 private:
  std::unique_ptr<Impl> impl_;
};

zarvo::base::Result<schema::WendrelManifest> BuildWendrelManifest(
    const std::vector<std::shared_ptr<internal::cell::Cell>>& cells, schema::Set* set,
    ManifestCells which = ManifestCells::kEvery, CellViewCache* cache = nullptr);

// A number that moves on only when a kOnePerShape export could answer
// otherwise: when the set of the live cells' shapes or `schemas` (the schema
// set's size) changes. The first call reads the shape of every cell of
// `cells()`; each later one reads again only the cells noted in `journal`
// since the last (a cell notes every change of its shape before the
// changing call returns, the container every cell it adds or removes), and
// keeps the set of shapes as a count per shape; `member` tells whether a
// noted cell is still one of the container's. A cell still starting counts
// with no shape, and so does one that declares no callable, component or
// event: it adds nothing to an export, so such cells coming and going leave
// the number as it was. While nothing is noted and `schemas` stays put, the last
// answer stands and no cell is looked at. So a spawn reads one shape, not
// one per live cell; a thousandth cell of a known shape leaves the number
// as it was, and a reader keeping an export keeps it. Thread-safe: one lock
// in `cache`, held through the comparison, which takes no other lock of the
// cache's while the cells are read.
std::uint64_t ShapeGeneration(CellViewCache& cache, internal::cell::ShapeJournal& journal, std::uint64_t schemas,
                              const std::function<std::vector<std::shared_ptr<internal::cell::Cell>>()>& cells,
                              const std::function<bool(const internal::cell::Cell&)>& member);

// What a caller of `role` may see of `manifest`: the callables, components,
// events and record types whose visibility is "public", and for the role
// "admin" exactly also those that are "diagnostic" or "admin".
schema::WendrelManifest ManifestForRole(schema::WendrelManifest manifest, std::string_view role);

// The manifest as the clients read it (compact JSON).
zarvo::base::Result<std::string> WendrelManifestJSON(const schema::WendrelManifest& manifest);

}  // namespace wendrel::app
