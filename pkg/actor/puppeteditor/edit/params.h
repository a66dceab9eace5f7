// The puppet's animatable parameters and their bindings to node
// properties: the five commands that change them, the checks of a
// parameter and of its values, and the projection that writes the current
// values through the bindings into a copy of the node tree.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/actor/puppeteditor/edit/commands.h"
#include "pkg/domain/gen/puppet.h"
#include "zarvo/base/error.h"

namespace quillnest::puppeteditor::edit {

// True for param_create, param_update, param_remove, set_param_value and
// set_param_binding.
bool IsParamCommandKind(std::string_view kind);

// Builds one of the five parameter commands; their TargetGuid is the
// parameter Id.
zarvo::base::Result<std::unique_ptr<EditCommand>> BuildParamEditCommand(const domain::PuppetEditCommand& command);

// Whether `value` is a valid text of `kind` ("not an int: ..." and so on).
zarvo::base::Status ValidateParamValue(std::string_view kind, std::string_view value);
// The whole parameter: id, name, kind, default, bounds and their order.
zarvo::base::Status ValidateParamModel(const domain::PuppetParam& param);
// A numeric value against the parameter's bounds; other kinds pass.
zarvo::base::Status ValidateParamRange(std::string_view value, const domain::PuppetParam& param);
// The value as a number, for "int" and "float" parameters only.
zarvo::base::Result<double> NumericParamValue(std::string_view value, const domain::PuppetParam& param);

// Writes the current value of every bound parameter into the bound node
// property of `copy`: "z" sets Z (rounded, halves away from zero), any
// other property an entry of the node's Params. Bindings that cannot be
// evaluated are skipped. Call on a copy, never on the stored document.
void ApplyParamProjection(domain::PuppetDocument& copy);

}  // namespace quillnest::puppeteditor::edit
