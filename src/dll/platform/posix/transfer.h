// SPDX-License-Identifier: MIT
// The state of one overlapped transfer, kept in its Overlapped record's
// `state` bytes (the record stays in place until the transfer has ended).
//
// Phases: kIdle (never started) or kDone (ended: `error`, `count` hold the
// outcome) -> kPending (started by its owner, listed with its file and its
// event) -> kClaimed (taken out of the file's list by the one thread that
// ends it, under the file's lock) -> kDone (taken out of the event's list and
// the event signalled, under the event's lock). From kDone on, the binding no
// longer touches the record.
#ifndef KORLIN_PLATFORM_POSIX_TRANSFER_H_
#define KORLIN_PLATFORM_POSIX_TRANSFER_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "dll/platform/platform.h"

namespace korlin::platform::posix {

class Event;
class File;

enum class Phase : std::uint32_t { kIdle = 0, kPending, kClaimed, kDone };

// Plain fields only, so that the record's zeroed bytes are a valid kIdle
// record; `phase` is read through std::atomic_ref.
struct Transfer {
  std::uint32_t phase;
  std::uint32_t error;  // 0 or the error the transfer ended with
  std::uint32_t count;  // bytes moved
  std::uint32_t size;
  void* buffer;
  File* file;    // referenced while pending or claimed
  Event* event;  // referenced while pending or claimed
  pid_t owner;   // the thread that started it, for CancelIo
  bool write;
  Transfer* fileNext;
  Transfer* filePrev;
  Transfer* eventNext;
  Transfer* eventPrev;
};
static_assert(std::is_trivial_v<Transfer>);
static_assert(sizeof(Transfer) <= sizeof(Overlapped::state));
static_assert(alignof(Transfer) <= alignof(Overlapped));

inline Transfer& TransferOf(Overlapped& overlapped) {
  return *reinterpret_cast<Transfer*>(overlapped.state);
}

inline Phase PhaseOf(const Transfer& transfer) {
  return static_cast<Phase>(
      std::atomic_ref<const std::uint32_t>(transfer.phase).load(std::memory_order_acquire));
}

inline void SetPhase(Transfer& transfer, Phase phase) {
  std::atomic_ref<std::uint32_t>(transfer.phase)
      .store(static_cast<std::uint32_t>(phase), std::memory_order_release);
}

// A list of transfers threaded through one pair of their link fields.
template <Transfer* Transfer::*Next, Transfer* Transfer::*Prev>
class TransferList {
 public:
  Transfer* head() const { return head_; }
  bool empty() const { return head_ == nullptr; }

  void Push(Transfer& transfer) {
    transfer.*Next = head_;
    transfer.*Prev = nullptr;
    if (head_ != nullptr) head_->*Prev = &transfer;
    head_ = &transfer;
  }

  void Remove(Transfer& transfer) {
    if (transfer.*Prev != nullptr) {
      transfer.*Prev->*Next = transfer.*Next;
    } else {
      head_ = transfer.*Next;
    }
    if (transfer.*Next != nullptr) transfer.*Next->*Prev = transfer.*Prev;
  }

  // Compares addresses only: a transfer that has left the list may be gone.
  bool Contains(const Transfer* transfer) const {
    for (const Transfer* t = head_; t != nullptr; t = t->*Next) {
      if (t == transfer) return true;
    }
    return false;
  }

 private:
  Transfer* head_ = nullptr;
};

}  // namespace korlin::platform::posix

#endif  // KORLIN_PLATFORM_POSIX_TRANSFER_H_
