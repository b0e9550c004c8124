#pragma once
// The storage behind a Value: a chain of blocks filled front to back and
// freed together. Nodes, member arrays and long strings live here.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "json/value.hpp"

namespace tavik::json::detail {

class Arena {
 public:
  // `first_block` sizes the first block; later blocks are `step` bytes (at
  // least 4 KiB, at most 1 MiB), so the unused tail stays small.
  explicit Arena(std::size_t first_block = 4096, std::size_t step = 0) noexcept
      : next_size_(first_block < 256 ? 256 : first_block),
        step_(std::clamp<std::size_t>(step ? step : first_block, 4096, std::size_t{1} << 20)) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    while (head_) {
      Block* next = head_->next;
      std::free(head_);
      head_ = next;
    }
  }

  void* allocate(std::size_t bytes, std::size_t align) {
    for (;;) {
      const std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(cur_) % align) % align;
      if (cur_ != nullptr && static_cast<std::size_t>(end_ - cur_) >= pad + bytes) {
        char* p = cur_ + pad;
        cur_ = p + bytes;
        return p;
      }
      if (!pass_mark()) grow(bytes + align);
    }
  }

  char* allocate_chars(std::size_t n) { return static_cast<char*>(allocate(n, 1)); }

  template <class T>
  T* allocate_array(std::size_t n) {
    return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
  }

  // Bytes held in blocks.
  std::size_t bytes() const noexcept { return total_; }

  // Set by the parser: no object of the tree this arena holds has a key
  // twice. Unset, nothing is known.
  bool unique_keys() const noexcept { return unique_keys_; }
  void set_unique_keys(bool unique) noexcept { unique_keys_ = unique; }

  // Stores a copy of `s` in `node` as a string (inline when short).
  void set_string(Node& node, std::string_view s);
  static void set_inline_string(Node& node, std::string_view s);

  // The room left in the current block: from the next byte to be handed
  // out to the block's end.
  std::pair<char*, char*> room() const noexcept { return {cur_, block_end_}; }

  // Until `unwatch`, each time the cursor has passed another `step` bytes
  // of the current block its place is stored in `reached` and a waiter on
  // it woken; once it leaves the block, or at `unwatch`, kUnwatched is.
  static constexpr std::uintptr_t kUnwatched = UINTPTR_MAX;
  void watch(std::atomic<std::uintptr_t>* reached, std::size_t step) noexcept {
    if (!cur_) return;
    reached_ = reached;
    mark_step_ = std::max<std::size_t>(step, 1);
    end_ = cur_ + std::min<std::size_t>(mark_step_, static_cast<std::size_t>(block_end_ - cur_));
  }
  void unwatch() noexcept {
    if (!reached_) return;
    reached_->store(kUnwatched, std::memory_order_release);
    reached_->notify_all();
    reached_ = nullptr;
    end_ = block_end_;
  }

 private:
  struct Block {
    Block* next;
    std::size_t size;
  };

  // A watched block's cursor reached the mark: tells where it is and sets
  // the next mark; false when the block's real end is reached.
  bool pass_mark() noexcept {
    if (!reached_ || end_ == block_end_) return false;
    reached_->store(reinterpret_cast<std::uintptr_t>(cur_), std::memory_order_release);
    reached_->notify_all();
    end_ += std::min<std::size_t>(mark_step_, static_cast<std::size_t>(block_end_ - end_));
    return true;
  }

  void grow(std::size_t at_least) {
    unwatch();
    std::size_t size = next_size_ > at_least ? next_size_ : at_least;
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!b) throw std::bad_alloc();
    b->next = head_;
    b->size = size;
    head_ = b;
    cur_ = reinterpret_cast<char*>(b + 1);
    end_ = cur_ + size;
    block_end_ = end_;
    total_ += sizeof(Block) + size;
    next_size_ = step_;
  }

  Block* head_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;        // where the cursor stops: the block's end, or the next mark
  char* block_end_ = nullptr;  // the current block's end
  std::atomic<std::uintptr_t>* reached_ = nullptr;  // while watched
  std::size_t mark_step_ = 0;
  std::size_t total_ = 0;
  std::size_t next_size_;
  std::size_t step_;
  bool unique_keys_ = false;
};

}  // namespace tavik::json::detail
