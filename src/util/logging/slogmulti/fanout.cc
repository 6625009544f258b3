/*
 * Passes a record to several handlers in turn, so that one failing does not keep it from the rest,
 * and reports the failures together at the end. Adding attributes or a group derives new handlers
 * and leaves the existing fanout unchanged.
 */
#include "util/logging/slogmulti/fanout.h"

#include "util/errors.h"

namespace varnel::util::logging::slogmulti {

bool FanoutHandler::Enabled(Level level) const {
  for (const auto& h : handlers_) {
    if (h->Enabled(level)) return true;
  }
  return false;
}

void FanoutHandler::Handle(const Record& record) {
  std::string failures;
  for (const auto& h : handlers_) {
    // Asked per handler, since Enabled is true for the fanout when just one of them takes the
    // level.
    if (!h->Enabled(record.level)) continue;
    // Handlers see the record as constant, so one cannot add to what
    // another gets; no copy is needed (a message may be megabytes).
    try {
      h->Handle(record);
    } catch (...) {
      auto err = errors::FromException(std::current_exception());
      if (!failures.empty()) failures += '\n';
      failures += err->Text();
    }
  }
  if (!failures.empty()) throw Error(std::move(failures));
}

std::shared_ptr<Handler> FanoutHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<std::shared_ptr<Handler>> inner;
  inner.reserve(handlers_.size());
  // The attributes are copied for each handler; moving them would leave the next one without.
  for (const auto& h : handlers_) inner.push_back(h->WithAttrs(attrs));
  return std::make_shared<FanoutHandler>(std::move(inner));
}

std::shared_ptr<Handler> FanoutHandler::WithGroup(std::string name) const {
  // An empty name opens no group, so the new fanout shares the same handlers.
  if (name.empty()) return std::make_shared<FanoutHandler>(handlers_);
  std::vector<std::shared_ptr<Handler>> inner;
  inner.reserve(handlers_.size());
  for (const auto& h : handlers_) inner.push_back(h->WithGroup(name));
  return std::make_shared<FanoutHandler>(std::move(inner));
}

std::shared_ptr<FanoutHandler> Fanout(std::vector<std::shared_ptr<Handler>> handlers) {
  return std::make_shared<FanoutHandler>(std::move(handlers));
}

}  // namespace varnel::util::logging::slogmulti
