// A growable array of plain values whose memory (a block of batch/blocks) can be handed over to
// another owner (the Python object that numpy arrays are built over). Large blocks are mappings
// that grow by remapping pages rather than copying them, taken from the pool of freed batch
// blocks when it has one; nothing is zero-filled before it is written, so filling a buffer
// touches each page once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "batch/blocks.h"

namespace tavroacq {

template <class T>
class FlatBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  FlatBuffer() = default;
  FlatBuffer(FlatBuffer&& o) noexcept : block_(std::exchange(o.block_, {})), size_(std::exchange(o.size_, 0)) {}
  FlatBuffer& operator=(FlatBuffer&& o) noexcept {
    if (this != &o) {
      blocks::release(std::exchange(block_, std::exchange(o.block_, {})));
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  FlatBuffer(const FlatBuffer&) = delete;
  FlatBuffer& operator=(const FlatBuffer&) = delete;
  ~FlatBuffer() { blocks::release(block_); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return block_.bytes / sizeof(T); }
  bool empty() const { return size_ == 0; }
  T* data() { return static_cast<T*>(block_.data); }
  const T* data() const { return static_cast<const T*>(block_.data); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  std::span<const T> span() const { return {data(), size_}; }
  // Bytes of the block newly taken from the system (not reused from the pool of batch blocks).
  std::size_t fresh_bytes() const { return block_.fresh; }

  // Room for `n` values in all, without filling it.
  void reserve(std::size_t n) {
    if (n <= capacity()) return;
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    block_ = blocks::resize(block_, n * sizeof(T), size_ * sizeof(T));
  }

  // `n` more values at the end, left unwritten; returns where they start.
  T* grow_by(std::size_t n) {
    if (n > capacity() - size_) {
      if (n > SIZE_MAX / sizeof(T) - size_) throw std::bad_alloc();
      reserve(std::max(size_ + n, capacity() + capacity() / 2));
    }
    T* at = data() + size_;
    size_ += n;
    return at;
  }
  void append(const T* values, std::size_t n) {
    if (n != 0) std::memcpy(grow_by(n), values, n * sizeof(T));
  }
  void push_back(T v) { *grow_by(1) = v; }
  // No values, the room kept.
  void clear() { size_ = 0; }
  // The first `n` values (n <= size()), the room kept.
  void truncate(std::size_t n) { size_ = std::min(size_, n); }

  // `n` values all equal to `v`.
  static FlatBuffer filled(std::size_t n, T v) {
    FlatBuffer b;
    T* p = b.grow_by(n);
    std::fill(p, p + n, v);
    return b;
  }

  // `n` zero values (fresh pages are zero already: only memory from the pool is cleared).
  static FlatBuffer zeroed(std::size_t n) {
    FlatBuffer b;
    if (n == 0) return b;
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    b.block_ = blocks::allocate_zeroed(n * sizeof(T));
    b.size_ = n;
    return b;
  }

  // Gives the unused room back, so the block holds its values (up to a page).
  void shrink_to_fit() {
    if (capacity() == size_) return;
    try {
      block_ = blocks::resize(block_, size_ * sizeof(T), size_ * sizeof(T));
    } catch (const std::bad_alloc&) {
      // The room stays: shrinking is an economy, not a need.
    }
  }

  // Hands the block over (blocks::release frees it): the buffer is left empty.
  blocks::Block release() {
    size_ = 0;
    return std::exchange(block_, {});
  }

 private:
  blocks::Block block_;
  std::size_t size_ = 0;
};

}  // namespace tavroacq
