#include "hl7base/hl7base.h"

namespace varnel::hl7base {

ParsedMessage ParseMessage(std::string_view) { return {}; }
Query ParseQuery(std::string_view) { return {}; }
std::optional<std::string> Query::Get(const Message&) const { return std::nullopt; }
std::vector<hl7base::Segment> Message::Segments(std::string_view) const { return {}; }
hl7base::Segment Message::Segment(std::string_view, int) const { return {}; }
std::optional<std::string> Message::Query(std::string_view) const { return std::nullopt; }

}  // namespace varnel::hl7base
