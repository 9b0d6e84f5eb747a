// A test's own interrupt probe: counts the asks and says stop from the `fire_at`-th ask on
// (never for 0), as the Python module's probe keeps saying stop while its exception is pending.
#pragma once
#include "base/interrupt.hpp"

struct CountingProbe {
  static inline int asks = 0;
  static inline int fire_at = 0;
  static bool probe() { return ++asks >= fire_at && fire_at > 0; }

  explicit CountingProbe(int fire = 0) : previous(velk::set_interrupt_probe(&probe)) {
    asks = 0;
    fire_at = fire;
  }
  ~CountingProbe() { velk::set_interrupt_probe(previous); }
  CountingProbe(const CountingProbe&) = delete;
  CountingProbe& operator=(const CountingProbe&) = delete;

  velk::InterruptProbe previous;
};
