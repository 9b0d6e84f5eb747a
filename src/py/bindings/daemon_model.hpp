// The model-validation and execution-backend half of the binding module "daemon": its
// register step adds the class first (with the daemon's other classes) and the functions after.
#pragma once
#include "py/core.hpp"

namespace velk::py {

// Adds the class `BackendSelection`.
void add_backend_selection_class(pyb::module_& m);
// Adds select_execution_backend, backend_provider_names, backend_priority,
// backend_provider_options, npu_firmware_candidates, resolve_npu_firmware, model_sha256,
// inspect_onnx_model, verify_model_manifest and validate_controller_model, in this order.
void add_model_functions(pyb::module_& m);

}  // namespace velk::py
