// The platform appointment reference that incoming scheduling messages
// carry in SCH-1.1: "<appointment id>-<practice id>".
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace varnel::cmd::varnel::runner {

// Splits the reference at every "-": the appointment id is the first piece
// (the whole text without "-"), the practice id the second piece (empty
// when there is none); further pieces are ignored ("12-p7-x" gives "12"
// and "p7").
inline std::pair<std::string, std::string> appointmentIDToPracticeID(std::string_view text) {
  const size_t first = text.find('-');
  if (first == std::string_view::npos) return {std::string(text), ""};
  const std::string_view rest = text.substr(first + 1);
  return {std::string(text.substr(0, first)), std::string(rest.substr(0, rest.find('-')))};
}

}  // namespace varnel::cmd::varnel::runner
