// The register step of every binding module (one per file in bindings/).
#pragma once
#include "py/core.hpp"

namespace velk::py {

void register_state(pyb::module_& m);
void register_kernels(pyb::module_& m);
void register_sim(pyb::module_& m);

}  // namespace velk::py
