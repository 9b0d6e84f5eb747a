// The register step of every binding module (one per file in bindings/), in the order the
// module initialiser calls them. A step is declared weak: a binding module that is not part of
// the build leaves its entry null and the initialiser skips it.
#pragma once
#include "py/core.hpp"

namespace velk::py {

#define VELK_REGISTER_STEP(name) [[gnu::weak]] void register_##name(pyb::module_& m);
#define VELK_REGISTER_STEPS(X)                                                                  \
  X(state) X(coupling) X(models) X(integrators) X(bands) X(temporal) X(kernels) X(sweep) X(sim)   \
  X(metrics) X(train) X(tensor) X(train_layers) X(train_inhibition_layers) X(train_autoencoders) \
  X(train_hierarchical_layers) X(train_model) X(attention) X(phase_tracker) X(hybrid)           \
  X(slot_attention) X(ablation) X(allocation) X(trainer) X(optim) X(daemon) X(phase5)

VELK_REGISTER_STEPS(VELK_REGISTER_STEP)

}  // namespace velk::py
