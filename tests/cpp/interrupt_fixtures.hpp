// A test's own interrupt probe: counts the asks and says stop from the `fire_at`-th ask on
// (never for 0), as the Python module's probe keeps saying stop while its exception is pending.
// Installed without a period, so that loops ask by work alone, at the same points on any machine.
#pragma once
#include "base/interrupt.hpp"

struct CountingProbe {
  static inline int asks = 0;
  static inline int fire_at = 0;
  static bool probe() { return ++asks >= fire_at && fire_at > 0; }

  explicit CountingProbe(int fire = 0) : previous(velk::set_interrupt_probe(&probe, std::chrono::nanoseconds::zero())) {
    asks = 0;
    fire_at = fire;
  }
  ~CountingProbe() { velk::set_interrupt_probe(previous, std::chrono::nanoseconds::zero()); }
  CountingProbe(const CountingProbe&) = delete;
  CountingProbe& operator=(const CountingProbe&) = delete;

  velk::InterruptProbe previous;
};
