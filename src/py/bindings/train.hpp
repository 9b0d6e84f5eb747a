// Native state of the resonance layer bridge, shared by the binding modules that accept one
// (the equilibrium-propagation trainer of train_layers borrows it).
#pragma once

#include "train/layers.hpp"

namespace velk::py {

struct ResonanceLayerBridge {
  velk::train::ResonanceLayerConfig config;
  velk::train::ResonanceLayer layer;
};

}  // namespace velk::py
