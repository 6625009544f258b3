/*
 * Holds the logger interface's build-it-whole fallback for large texts, the shared silent logger,
 * and the adapter that forwards to the standard print functions.
 */
#include "util/logging/logger.h"

#include "util/logging/slog.h"

namespace varnel::util::logging {

void Logger::InfoLarge(std::string head, const LargeText& rest) {
  head += rest.Text();
  InfoOwned(std::move(head));
}

Logger& Nop() {
  // Built on the first call, and only once even when threads race.
  static NopLogger nop;
  return nop;
}

void StandardLogger::Debug(std::string_view text) {
  // Checked here too, since a direct call skips Debugf's test of DebugEnabled.
  if (debug_) StandardPrint(text);
}
void StandardLogger::Error(std::string_view text) { StandardPrint(text); }
void StandardLogger::Info(std::string_view text) { StandardPrint(text); }
void StandardLogger::ErrorOwned(std::string text) { StandardPrintOwned(std::move(text)); }
void StandardLogger::InfoOwned(std::string text) { StandardPrintOwned(std::move(text)); }
void StandardLogger::InfoLarge(std::string head, const LargeText& rest) { StandardPrintLarge(std::move(head), rest); }

}  // namespace varnel::util::logging
