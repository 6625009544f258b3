// Room for buffers of megabytes (a document, its base64 text, a frame).
#pragma once

#include <cstddef>

namespace varnel::util {

// Asks the system to back the whole 2 MiB pages inside [data, data + size)
// with large pages when it offers them on request (Linux transparent huge
// pages in "madvise" or "always" mode). Fresh memory is touched page by
// page: for a buffer of megabytes, 4 KiB pages cost an order of magnitude
// more than the copy into them. The memory goes back to the system as
// before when the buffer is freed. Best effort: nothing happens where the
// system has no such pages, and for less than 4 MiB.
void AdviseLargePages(const void* data, std::size_t size);

// Freed memory from this amount on is worth a GiveMemoryBack.
constexpr std::size_t kWorthGivingBack = std::size_t{1} << 20;

// Hands back to the system the free memory that the C library keeps in its
// pools after large buffers were freed (glibc; nothing elsewhere). Costs a
// walk of the pools: called after megabytes were freed, not per buffer.
void GiveMemoryBack();

// c.reserve(n) for a string or a byte vector, with AdviseLargePages for the
// room it then has. The advice comes before what c holds is copied over:
// a growing buffer's copy would otherwise touch half its new room page by
// page.
template <class Contiguous>
void ReserveLarge(Contiguous& c, std::size_t n) {
  if (n <= c.capacity()) return;
  if (c.empty()) {
    c.reserve(n);
    AdviseLargePages(c.data(), c.capacity() * sizeof(*c.data()));
    return;
  }
  Contiguous room;
  room.reserve(n);
  AdviseLargePages(room.data(), room.capacity() * sizeof(*room.data()));
  room.insert(room.end(), c.begin(), c.end());
  c.swap(room);
}

}  // namespace varnel::util
