// HL7 text from a Message: transcoding (on a copy), escaping of delimiter
// bytes and joining with the delimiters of an Encoder.
#pragma once

#include <string>

#include "hl7/charset/charset.h"
#include "hl7/message.h"
#include "hl7base/hl7base.h"
#include "util/logging/large_text.h"

namespace varnel::hl7::writer {

// Field, component, repetition, escape, subcomponent and segment
// separators, and the line feed.
using Delimiters = hl7base::Delimiters;

inline constexpr Delimiters DefaultDelimiters{};

struct Encoder {
  Delimiters delimiters = DefaultDelimiters;
  charset::Encoding encoding = charset::Default;

  // The HL7 bytes of the message: segments separated by the Segment byte
  // with none after the last, trailing empty parts left out at every level,
  // MSH-1 and MSH-2 from these delimiters. The message is not changed;
  // transcoding failures are not reported (the text is written as far as
  // it was transcoded).
  std::string Encode(const Message& message) const;
  // The same bytes handed to out piece by piece (each of tens of
  // kilobytes), never built whole: the encoded form of a message of a
  // hundred megabytes may be three times its size.
  void EncodeTo(const Message& message, util::logging::PieceSink& out) const;
};

inline constexpr Encoder DefaultEncoder{};

// The field's HL7 text written with DefaultEncoder, e.g. "FAC^1.2.3^ISO".
std::string WriteField(const Field& field);

// A message as a structured-log value: its HL7 text, quoted, with segment
// separators shown as line breaks. Holds a reference: use it while the
// message lives.
class MessageLogger final : public util::logging::LargeText {
 public:
  explicit MessageLogger(const Message& message) : message_(&message) {}
  std::string LogValue() const;
  // The same text appended to out, so a caller that frames it builds the
  // whole line once.
  void AppendLogValue(std::string& out) const;
  // The same text handed to out piece by piece, never built whole: the log
  // form of a message of control bytes is four times its size.
  void WriteTo(util::logging::PieceSink& out) const override;

 private:
  const Message* message_;
};

}  // namespace varnel::hl7::writer
