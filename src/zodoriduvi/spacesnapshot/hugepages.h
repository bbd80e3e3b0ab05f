// Memory for the large arrays a renumbered copy fills once (its numbering,
// the source's children rows, the ranks), in mappings that ask for
// transparent huge pages.
//
// Such an array is written whole right after it is allocated, and a
// fresh block of that size is a fresh mapping: each 4 KiB page then cost a
// fault at its first touch, which on a virtual machine took most of the
// numbering's time (a million-node copy faulted some 7,500 times there).
// With huge pages a 2 MiB extent costs one fault. Blocks below 2 MiB come
// from the heap as before; a block is mapped exactly to its pages, so the
// tail that does not fill a huge page stays in small pages and nothing is
// committed beyond what a plain mapping would commit once filled.
#ifndef TESSARINE_ZODORIDUVI_SPACESNAPSHOT_HUGEPAGES_H_
#define TESSARINE_ZODORIDUVI_SPACESNAPSHOT_HUGEPAGES_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace zodoriduvi::spacesnapshot {

// The size of a transparent huge page (x86-64, arm64 with 4 KiB pages); a
// system with another size only gets fewer huge extents.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// A mapping of at least `bytes` (page-rounded, as HugeUnmap rounds them)
// starting on a huge page boundary, advised for huge pages; null when no
// memory is to be had.
inline void* HugeMap(size_t bytes) {
  constexpr size_t kPage = 4096;
  const size_t size = (bytes + kPage - 1) / kPage * kPage;
  if (size < bytes || size + kHugePageBytes < size) return nullptr;
  // Mapped one huge page larger, then trimmed to an aligned start: the
  // kernel only backs aligned extents with huge pages.
  void* raw = ::mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned =
      (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + size + kHugePageBytes;
  if (end > aligned + size) {
    ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  }
  // Only advice: without huge pages the block works as a plain mapping.
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

inline void HugeUnmap(void* p, size_t bytes) {
  constexpr size_t kPage = 4096;
  ::munmap(p, (bytes + kPage - 1) / kPage * kPage);
}

// A standard allocator: blocks of kHugePageBytes or more from HugeMap,
// smaller ones from the heap.
template <typename T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) return std::allocator<T>().allocate(n);
    void* p = HugeMap(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    HugeUnmap(p, bytes);
  }
  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

template <typename T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;
using HugeString =
    std::basic_string<char, std::char_traits<char>, HugePageAllocator<char>>;

}  // namespace zodoriduvi::spacesnapshot

#endif  // TESSARINE_ZODORIDUVI_SPACESNAPSHOT_HUGEPAGES_H_
