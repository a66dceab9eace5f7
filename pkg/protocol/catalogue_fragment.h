// The static schemas of the process: every record of the domain message
// catalogue under its permanent id, in namespace "system" at offset 0.
#pragma once

#include <memory>
#include <vector>

#include "pkg/protocol/manager.h"
#include "zarvo/base/error.h"

namespace quillnest::protocol {

// The fragment of the catalogue: "system" declared at 0 and one entry per
// catalogue record, in ascending id order, with the record's struct
// descriptor (its name and id set to the entry's). Built once; later calls
// return the same fragment.
zarvo::base::Result<std::shared_ptr<const StaticFragment>> CatalogueFragment();

// A manager over the catalogue fragment.
zarvo::base::Result<std::shared_ptr<Manager>> NewCatalogueManager(const std::vector<ManagerOption>& options = {});

}  // namespace quillnest::protocol
