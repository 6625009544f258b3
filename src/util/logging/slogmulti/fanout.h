// A structured-log handler that hands every record to several handlers in
// turn (standard error first, then the log file).
#pragma once

#include <memory>
#include <vector>

#include "util/logging/slog.h"

namespace varnel::util::logging::slogmulti {

class FanoutHandler final : public Handler {
 public:
  explicit FanoutHandler(std::vector<std::shared_ptr<Handler>> handlers) : handlers_(std::move(handlers)) {}

  // True when at least one inner handler is.
  bool Enabled(Level level) const override;
  // Every enabled inner handler, in list order, gets its own copy of the
  // record; one failing does not keep the others from writing. The
  // failures are thrown afterwards joined into one error.
  void Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

 private:
  std::vector<std::shared_ptr<Handler>> handlers_;
};

std::shared_ptr<FanoutHandler> Fanout(std::vector<std::shared_ptr<Handler>> handlers);

}  // namespace varnel::util::logging::slogmulti
