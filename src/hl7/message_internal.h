// Walks over the words of the message model (see message.h), for the
// passes over whole messages (writing, sizing) that must not allocate.
//
// Internal to the HL7 library.
#pragma once

#include "hl7/message.h"
#include "hl7base/compact.h"

namespace varnel::hl7::detail {

// Calls f with the word of every child of the part (of the given level), in
// order; the only child of a chain is the part's own word.
template <class F>
inline void ForEachChild(const uint64_t& w, int level, F&& f) {
  namespace hd = hl7base::detail;
  switch (hd::TagOf(w)) {
    case hd::kEmptyTag:
      return;
    case hd::kEmptyChainTag:
      if (hd::EmptyChainLevel(w) > level) f(w);
      return;
    case hd::kArenaListTag: {
      const auto* header = hd::PointerOf<const hd::ArrayHeader>(w);
      if (static_cast<int>(header->level) != level + 1) {
        f(w);
        return;
      }
      const uint64_t* items = header->Items();
      for (uint32_t i = 0, n = header->count; i < n; ++i) f(items[i]);
      return;
    }
    case hd::kHeapListTag: {
      const auto* h = hd::PointerOf<const HeapList>(w);
      for (size_t i = 0; i < h->nborrowed; ++i) f(h->borrowed[i].Word());
      for (HeapChunk* c = h->head; c != nullptr; c = c->next) {
        for (uint32_t i = 0; i < c->used; ++i) f(c->Items()[i].Word());
      }
      return;
    }
    default:
      f(w);  // a text chain
      return;
  }
}

}  // namespace varnel::hl7::detail
