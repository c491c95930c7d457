// SPDX-License-Identifier: MIT

#include "dll/platform/posix/handles.h"

#include <atomic>
#include <mutex>
#include <new>

#include "dll/platform/posix/last_error.h"

namespace korlin::platform::posix {
namespace {

// A handle carries its entry's index + 1 in its low bits and the entry's
// generation above them: 32 bits each where a pointer has 64 bits, 20 and 12
// where it has 32 (armhf).
constexpr unsigned kHandleBits = sizeof(Handle) * 8;
static_assert(kHandleBits == 64 || kHandleBits == 32);
constexpr unsigned kIndexBits = kHandleBits == 64 ? 32 : 20;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;

// Entries are made in chunks as handles are needed and never freed, so a
// lookup may read any entry that has ever been handed out. Index + 1 fits
// the handle's index bits.
constexpr std::uint32_t kChunkBits = 10;
constexpr std::uint32_t kChunkSize = 1u << kChunkBits;
constexpr std::uint32_t kChunkCount = kHandleBits == 64 ? 4096 : (1u << (kIndexBits - kChunkBits)) - 1;
constexpr std::uint32_t kCapacity = kChunkSize * kChunkCount;
static_assert(kCapacity <= kIndexMask);

// The state word: generation (bits 63-32), references (31-1), open (0).
constexpr std::uint64_t kOpen = 1;
constexpr std::uint64_t kOneRef = 2;
constexpr std::uint64_t kCountAndOpen = 0xFFFFFFFFu;
// An entry whose generation has reached this (the most the handle can
// carry) is retired, not reused.
constexpr std::uint32_t kLastGeneration =
    static_cast<std::uint32_t>((std::uint64_t{1} << (kHandleBits - kIndexBits)) - 1);

struct Entry {
  std::atomic<std::uint64_t> word{0};
  std::atomic<Object*> object{nullptr};
  std::uint32_t nextFree = 0;  // index + 1 of the next free entry; guarded by freeLock
};

std::uint32_t GenerationOf(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }

class Table {
 public:
  // Index 2500 lies in chunk 2500 >> 10 = 2 at place 2500 & 1023 = 452. The acquire load pairs
  // with the release store in Allocate, so a reader that sees a chunk sees its entries
  // constructed.
  Entry* Find(std::uint32_t index) {
    if (index >= kCapacity) return nullptr;
    Entry* chunk = chunks_[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk != nullptr ? &chunk[index & (kChunkSize - 1)] : nullptr;
  }

  Entry* Allocate(std::uint32_t* index) {
    std::lock_guard<std::mutex> guard(freeLock_);
    if (freeHead_ != 0) {
      *index = freeHead_ - 1;
      Entry* entry = Find(*index);
      freeHead_ = entry->nextFree;
      return entry;
    }
    // No freed entry is left, so a new one is taken; a chunk is made when used_ reaches a multiple
    // of 1024. If that allocation fails, used_ is unchanged and a later call can try again.
    if (used_ == kCapacity) return nullptr;
    std::atomic<Entry*>& chunk = chunks_[used_ >> kChunkBits];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
      Entry* fresh = new (std::nothrow) Entry[kChunkSize];
      if (fresh == nullptr) return nullptr;
      chunk.store(fresh, std::memory_order_release);
    }
    *index = used_++;
    return Find(*index);
  }

  void Free(std::uint32_t index, Entry& entry) {
    std::lock_guard<std::mutex> guard(freeLock_);
    entry.nextFree = freeHead_;
    freeHead_ = index + 1;
  }

 private:
  std::atomic<Entry*> chunks_[kChunkCount] = {};
  std::mutex freeLock_;
  std::uint32_t freeHead_ = 0;  // guarded by freeLock_
  std::uint32_t used_ = 0;      // guarded by freeLock_
};

// Never destroyed: threads may still close handles while the process exits.
Table& TheTable() {
  static Table* const table = new Table;
  return *table;
}

Entry* EntryOf(Handle handle, std::uint32_t* generation) {
  const std::uint64_t value = reinterpret_cast<std::uintptr_t>(handle);
  const auto low = static_cast<std::uint32_t>(value & kIndexMask);
  if (low == 0) return nullptr;
  *generation = static_cast<std::uint32_t>(value >> kIndexBits);
  return TheTable().Find(low - 1);
}

}  // namespace

Handle Register(Object* object) {
  if (object == nullptr) return Fail(kErrorNotEnoughMemory, kNoHandle);
  std::uint32_t index = 0;
  Entry* entry = TheTable().Allocate(&index);
  if (entry == nullptr) {
    delete object;
    return Fail(kErrorNotEnoughMemory, kNoHandle);
  }
  object->slot_ = index;
  entry->object.store(object, std::memory_order_relaxed);
  const std::uint64_t generation = GenerationOf(entry->word.load(std::memory_order_relaxed));
  entry->word.store(generation << 32 | kOpen, std::memory_order_release);
  return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(generation << kIndexBits | (index + 1)));
}

Ref<Object> AcquireObject(Handle handle) {
  std::uint32_t generation = 0;
  Entry* entry = EntryOf(handle, &generation);
  if (entry == nullptr) return {};
  std::uint64_t word = entry->word.load(std::memory_order_acquire);
  // A failed exchange reloads word, so the generation and the open bit are checked again before
  // each attempt.
  do {
    if (GenerationOf(word) != generation || (word & kOpen) == 0) return {};
  } while (!entry->word.compare_exchange_weak(word, word + kOneRef, std::memory_order_acq_rel,
                                              std::memory_order_acquire));
  return Ref<Object>(entry->object.load(std::memory_order_acquire));
}

// The caller must already hold a reference, as nothing here checks that the entry is still open.
void AddRef(Object& object) {
  TheTable().Find(object.slot_)->word.fetch_add(kOneRef, std::memory_order_relaxed);
}

void Release(Object& object) {
  const std::uint32_t index = object.slot_;
  Entry& entry = *TheTable().Find(index);
  const std::uint64_t word = entry.word.fetch_sub(kOneRef, std::memory_order_acq_rel) - kOneRef;
  if ((word & kCountAndOpen) != 0) return;
  // Closed and unreferenced: no lookup can succeed any more, so this thread
  // alone touches the entry until it is free again.
  delete &object;
  entry.object.store(nullptr, std::memory_order_relaxed);
  const std::uint32_t generation = GenerationOf(word) + 1;
  // The new generation must be in place before Free, since Register builds the next handle from
  // it.
  entry.word.store(static_cast<std::uint64_t>(generation) << 32, std::memory_order_release);
  if (generation != kLastGeneration) TheTable().Free(index, entry);
}

bool Close(Handle handle) {
  Ref<Object> object = AcquireObject(handle);
  if (!object) return false;
  std::uint32_t generation = 0;
  Entry& entry = *EntryOf(handle, &generation);
  std::uint64_t word = entry.word.load(std::memory_order_acquire);
  // Of several threads closing one handle, only the one that clears the bit goes on to OnClose.
  // The reference held in object keeps it alive through that call.
  do {
    if ((word & kOpen) == 0) return false;
  } while (!entry.word.compare_exchange_weak(word, word & ~kOpen, std::memory_order_acq_rel,
                                             std::memory_order_acquire));
  object->OnClose();
  return true;
}

}  // namespace korlin::platform::posix

namespace korlin::platform {

bool CloseHandle(Handle handle) {
  return posix::Close(handle) || posix::Fail(kErrorInvalidHandle, false);
}

}  // namespace korlin::platform
