// A growable array of plain values in malloc'd memory whose block can be handed over to another
// owner (the Python object that numpy arrays are built over). realloc moves large blocks by
// remapping pages rather than copying them, and nothing is zero-filled before it is written, so
// filling a buffer touches each page once. Large blocks ask for transparent huge pages, which
// turn the page faults of fresh memory (the main cost of filling it) into one per 2 MiB.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace tavroacq {

template <class T>
class FlatBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  FlatBuffer() = default;
  FlatBuffer(FlatBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
  FlatBuffer& operator=(FlatBuffer&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  FlatBuffer(const FlatBuffer&) = delete;
  FlatBuffer& operator=(const FlatBuffer&) = delete;
  ~FlatBuffer() { std::free(data_); }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  std::span<const T> span() const { return {data_, size_}; }

  // Room for `n` values in all, without filling it.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = std::realloc(data_, n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = n;
    advise_huge_pages(p, n * sizeof(T));
  }

  // `n` more values at the end, left unwritten; returns where they start.
  T* grow_by(std::size_t n) {
    if (n > capacity_ - size_) {
      if (n > SIZE_MAX / sizeof(T) - size_) throw std::bad_alloc();
      reserve(std::max(size_ + n, capacity_ + capacity_ / 2));
    }
    T* at = data_ + size_;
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

  // `n` zero values, from memory the system hands out zeroed (pages are touched only when used).
  static FlatBuffer zeroed(std::size_t n) {
    FlatBuffer b;
    if (n == 0) return b;
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    b.data_ = static_cast<T*>(std::calloc(n, sizeof(T)));
    if (b.data_ == nullptr) throw std::bad_alloc();
    advise_huge_pages(b.data_, n * sizeof(T));
    b.size_ = b.capacity_ = n;
    return b;
  }

  // Gives the unused room back, so the block holds exactly its values.
  void shrink_to_fit() {
    if (capacity_ == size_) return;
    if (size_ == 0) {
      std::free(std::exchange(data_, nullptr));
      capacity_ = 0;
      return;
    }
    if (void* p = std::realloc(data_, size_ * sizeof(T))) {
      data_ = static_cast<T*>(p);
      capacity_ = size_;
    }
  }

  // Hands the block over: the caller frees it with std::free. The buffer is left empty.
  T* release() {
    size_ = capacity_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  // Only whole 2 MiB pages inside the block can be huge; below 4 MiB there is little to gain.
  static void advise_huge_pages(void* p, std::size_t bytes) {
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
    if (bytes < 2 * HUGE_PAGE) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(HUGE_PAGE - 1);
    if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint only
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tavroacq
