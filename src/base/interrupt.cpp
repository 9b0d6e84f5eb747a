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

bool InterruptGroup::ask() const {
  if (stopped()) return true;
  if (std::this_thread::get_id() != owner_ || !interrupt_requested()) return false;
  stopped_.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace velk
