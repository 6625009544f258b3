#include "hl7/parser/parser.h"

namespace varnel::hl7::parser {

Message ParseMessage(std::string_view) { return {}; }
Field ParseFieldFromString(std::string_view) { return {}; }

}  // namespace varnel::hl7::parser
