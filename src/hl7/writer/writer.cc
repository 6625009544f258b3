#include "hl7/writer/writer.h"

namespace varnel::hl7::writer {

std::string Encoder::Encode(const Message&) const { return {}; }
std::string WriteField(const Field&) { return {}; }
std::string MessageLogger::LogValue() const { return {}; }

}  // namespace varnel::hl7::writer
