#include "polling/polling.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "util/logging/slog.h"

namespace varnel::polling::detail {
namespace {

namespace logging = util::logging;

ErrorPtr CurrentError() { return errors::FromException(std::current_exception()); }

}  // namespace

void pollLoop(const Context& ctx, std::string_view type, const GetIndexFunc& getIndex,
              const std::function<size_t(const Context&, const std::string&)>& fetch,
              const std::function<ProcessResult(const Context&, size_t, const std::string&)>& process,
              const WaitForTickFunc& waitForTick) {
  auto attrs = [type](std::vector<logging::Attr> more) {
    std::vector<logging::Attr> all{{"function", "Poll"}, {"type", type}};
    for (auto& a : more) all.push_back(std::move(a));
    return all;
  };

  util::persistence::IndexHandle handle;
  try {
    handle = getIndex();
  } catch (...) {
    throw errors::Wrap(*CurrentError(), "error getting index");
  }
  // The stored index is not read again while the loop runs: this copy
  // moves with every item handled.
  std::string current = std::move(handle.index);

  for (;;) {
    logging::LogDebug("fetchItems", attrs({{"index", current}}));
    size_t count = 0;
    try {
      count = fetch(ctx, current);
    } catch (...) {
      throw errors::Wrap(*CurrentError(), "error fetching items");
    }
    const std::string fetchedWith = current;

    bool drained = count > 0;
    for (size_t i = 0; i < count; ++i) {
      ProcessResult result;
      try {
        result = process(ctx, i, current);
      } catch (...) {
        result = ProcessResult{"", false, CurrentError()};
      }
      if (result.error) {
        try {
          handle.update(result.next, true);
        } catch (...) {
          // The item's failure is what the operator must see; the error
          // form of the index is only a hint beside it.
        }
        throw errors::WithCause(fmt::format("error processing item at {}: {}", result.next, result.error->Text()),
                                *result.error);
      }
      if (!result.ok) {
        logging::LogInfo("polling suspended", attrs({{"item", result.next}}));
        drained = false;
        break;
      }
      try {
        handle.update(result.next, false);
      } catch (...) {
        throw errors::Wrap(*CurrentError(), "error updating index");
      }
      if (ctx.Done()) return;
      current = std::move(result.next);
    }

    // A batch that ends where it began made no progress: fetching again at
    // once would only repeat it.
    if (drained && current != fetchedWith) continue;
    if (!waitForTick(ctx)) return;
  }
}

}  // namespace varnel::polling::detail
