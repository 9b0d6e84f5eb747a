// Scratch memory a thread keeps between calls of one kind, so that repeated calls of about the
// same size reuse pages that are already mapped instead of faulting in fresh ones every time
// (a multi-megabyte buffer freed and allocated again goes back to the system and returns page by
// page).
#pragma once
#include <cstddef>
#include <memory>

namespace velk {

// `len` doubles, not initialised, for the lifetime of this object: the buffer that the calling
// thread keeps for calls of kind Tag when len is at most `kept` and that buffer is free, else a
// buffer of this call's own (the thread's buffer is in use when a pool task is taken up while the
// thread waits inside another call of the same kind). A thread keeps at most `kept` doubles per
// kind, grown to the largest length asked so far.
template <class Tag>
class KeptScratch {
 public:
  KeptScratch(std::size_t len, std::size_t kept) {
    Slot& s = slot();
    if (len <= kept && !s.busy) {
      if (s.size < len) {
        s.data.reset();
        s.data.reset(new double[len]);
        s.size = len;
      }
      s.busy = true;
      held_ = &s;
      ptr_ = s.data.get();
      return;
    }
    own_.reset(new double[len]);
    ptr_ = own_.get();
  }
  ~KeptScratch() {
    if (held_) held_->busy = false;
  }
  KeptScratch(const KeptScratch&) = delete;
  KeptScratch& operator=(const KeptScratch&) = delete;
  double* get() const { return ptr_; }

 private:
  struct Slot {
    std::unique_ptr<double[]> data;
    std::size_t size = 0;
    bool busy = false;
  };
  static Slot& slot() {
    static thread_local Slot s;
    return s;
  }

  std::unique_ptr<double[]> own_;
  Slot* held_ = nullptr;
  double* ptr_ = nullptr;
};

}  // namespace velk
