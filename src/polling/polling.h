// The loop that follows one change feed with its index kept in the state
// file: read the index, fetch the items after it, hand each to a process
// step and move the index item by item, then fetch again at once while
// items keep coming and wait for a tick once the feed is drained.
//
// An item's next index is stored only after its process step succeeded; a
// failing item's next index goes to the index's error form and ends the
// loop, so after a restart the item is fetched again.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/errors.h"
#include "util/persistence/state.h"

namespace varnel::polling {

using util::Context;

// The stored index and the operation that moves it (the index getters of
// the state view, ScopedState::WithEventAuditIndex and its siblings).
using GetIndexFunc = std::function<util::persistence::IndexHandle()>;

template <class Item>
using FetchItemsFunc = std::function<std::vector<Item>(const Context& ctx, const std::string& index)>;

// What a process step reports. `next` is the item's next index, also when
// the step failed (it is then kept as the index's error form). `ok` clear
// without an error suspends the batch: the rest of it is left for the next
// tick and the index stays where it is.
struct ProcessResult {
  std::string next;
  bool ok = false;
  ErrorPtr error;
};

// A process step reports its failure in the result, not by throwing; one
// that throws anyway fails the loop like a reported failure, with an empty
// next index (it named none).
template <class Item>
using ProcessItemFunc = std::function<ProcessResult(const Context& ctx, const Item& item, const std::string& current)>;

// Waits for the next tick; false when the context ended first.
using WaitForTickFunc = std::function<bool(const Context& ctx)>;

namespace detail {
// The loop without the item type: fetch fills the caller's batch and
// returns its size, process handles item i of it.
void pollLoop(const Context& ctx, std::string_view type, const GetIndexFunc& getIndex,
              const std::function<size_t(const Context&, const std::string&)>& fetch,
              const std::function<ProcessResult(const Context&, size_t, const std::string&)>& process,
              const WaitForTickFunc& waitForTick);
}  // namespace detail

// Runs until the context ends (returns) or a step fails (throws):
// "error getting index: %w", "error fetching items: %w", "error
// processing item at %v: %w" (the item's next index and the cause) or
// "error updating index: %w". `type` names the item type in the loop's log
// records ("api.AuditEntry").
//
// After a batch that held items and was handled to its end the loop
// fetches again at once, except when the batch ended at the very index it
// was fetched with: a feed that answers "after" inclusively would else be
// asked again and again without pause, so the loop waits for the tick then.
template <class Item>
void PollWithIndex(const Context& ctx, const GetIndexFunc& getIndex, const FetchItemsFunc<Item>& fetchItems,
                   const ProcessItemFunc<Item>& processItem, const WaitForTickFunc& waitForTick,
                   std::string_view type) {
  std::vector<Item> batch;
  detail::pollLoop(
      ctx, type, getIndex,
      [&](const Context& c, const std::string& index) {
        batch = fetchItems(c, index);
        return batch.size();
      },
      [&](const Context& c, size_t i, const std::string& current) { return processItem(c, batch[i], current); },
      waitForTick);
}

}  // namespace varnel::polling
