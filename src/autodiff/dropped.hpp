// Teardowns a part at a time. What a long teardown drops (the saved values of millions of steps)
// goes a part at a time, the way graph nodes are dropped (see Node::~Node in graph.hpp): asking
// the interrupt probe as it goes and, once it says stop or while an exception unwinds (the call is
// ending either way), finishing on a thread of its own. A long list of objects that each hold many
// blocks (the layers of a model of many layers) goes to such a thread at once.
#pragma once
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace velk::ad {

// A bulk of saved values that a teardown drops a part (kDroppedPart values) at a time.
class DroppedInParts {
 public:
  virtual ~DroppedInParts();
  // Drops up to kDroppedPart values; true when none is left.
  virtual bool drop_part() = 0;
};
inline constexpr std::size_t kDroppedPart = 16;

// Drops `bulk` the way graph nodes are dropped (see Node::~Node), a part at a time.
void drop_later(std::shared_ptr<DroppedInParts> bulk);

// Drops `bulk` on a thread of its own, a part at a time there, asking nothing (where no thread can
// be started, here and at once): for a teardown long enough to be felt, which neither the call
// that replaces or abandons it nor a deallocation outside any call should wait for.
void drop_on_thread(std::shared_ptr<DroppedInParts> bulk);

// A list of objects that each hold many blocks (a model's layers, their checkpoint records): a
// std::vector whose elements, when there are more than kWhole of them, its destructor and an
// assignment that replaces them hand to drop_on_thread. A shorter list goes at once (a few
// milliseconds at most).
template <class T>
class PartedList : public std::vector<T> {
 public:
  static constexpr std::size_t kWhole = 256;

  using std::vector<T>::vector;
  PartedList() = default;
  PartedList(const PartedList&) = default;
  PartedList(PartedList&&) noexcept = default;
  PartedList& operator=(const PartedList& other) {
    PartedList copy(other);
    std::vector<T>::swap(copy);
    return *this;
  }
  PartedList& operator=(PartedList&& other) noexcept {
    PartedList old(std::move(*this));
    std::vector<T>::operator=(std::move(other));
    return *this;
  }
  ~PartedList() {
    if (this->size() <= kWhole) return;
    struct Parts final : DroppedInParts {
      explicit Parts(std::vector<T>&& v) : values(std::move(v)) {}
      std::vector<T> values;
      bool drop_part() override {
        values.erase(values.end() - static_cast<std::ptrdiff_t>(std::min(values.size(), kDroppedPart)), values.end());
        return values.empty();
      }
    };
    try {
      drop_on_thread(std::make_shared<Parts>(std::move(static_cast<std::vector<T>&>(*this))));
    } catch (const std::bad_alloc&) {
      // No room for the teardown's record: the elements go with the vector, here.
    }
  }
};

}  // namespace velk::ad
