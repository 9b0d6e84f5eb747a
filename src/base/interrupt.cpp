#include "base/interrupt.hpp"

#include <atomic>

namespace velk {

namespace {
std::atomic<InterruptProbe> installed{nullptr};
}  // namespace

InterruptProbe set_interrupt_probe(InterruptProbe probe) noexcept {
  return installed.exchange(probe, std::memory_order_acq_rel);
}

bool interrupt_requested() {
  const InterruptProbe probe = installed.load(std::memory_order_acquire);
  return probe != nullptr && probe();
}

}  // namespace velk
