/*
 * Tells the kernel which part of a buffer may use large pages, and trims the C library's free
 * memory on request.
 */
#include "util/memory.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace varnel::util {

void AdviseLargePages(const void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  if (size < 2 * kLarge) return;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  // The start is rounded up and the end down to whole large pages: 5 MiB at address 3 MiB gives 4
  // to 8 MiB.
  const std::uintptr_t begin = (at + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t end = (at + size) & ~(kLarge - 1);
  // A refusal (no such pages in this kernel) changes nothing: ignored.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void GiveMemoryBack() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace varnel::util
