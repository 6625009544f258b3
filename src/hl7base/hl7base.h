// The low-level HL7 v2 parser: raw message bytes (MLLP frame removed, no
// character-set decoding) into a five-level tree of byte strings, with the
// delimiters taken from the message's own MSH header and escape sequences
// resolved. The message model of package hl7 is built by the same parse.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace varnel::hl7base {

using Subcomponent = std::string;
using Component = std::vector<Subcomponent>;
using FieldItem = std::vector<Component>;
using Field = std::vector<FieldItem>;
// Element 0 holds the type. In the header segment element n is MSH-n:
// element 1 the field separator, element 2 the four encoding characters
// exactly as received.
using Segment = std::vector<Field>;

using SegmentList = std::vector<Segment>;

class Message : public SegmentList {
 public:
  using SegmentList::SegmentList;

  // Every segment of the type, in message order.
  std::vector<hl7base::Segment> Segments(std::string_view type) const;
  // The index-th (0-based) segment of the type, or an empty segment.
  hl7base::Segment Segment(std::string_view type, int index) const;
  // Parses the path and reads it; a path error is thrown unchanged.
  std::optional<std::string> Query(std::string_view path) const;
};

// The delimiters of HL7 text, read from a message's header by the parser
// (the first five; a message's segments always end in carriage returns)
// and used by the writer (package writer) with all seven.
struct Delimiters {
  char Field = '|';
  char Component = '^';
  char Repeat = '~';
  char Escape = '\\';
  char Subcomponent = '&';
  char Segment = '\r';
  char NewLine = '\n';

  bool operator==(const Delimiters&) const = default;
};

// Kinds of the parse errors. Their texts are the message, a line break and
// the call stack where the error was raised.
inline const Error ErrTooShort{errors::kSentinel, "message too short"};
inline const Error ErrInvalidHeader{errors::kSentinel, "invalid message header"};

struct ParsedMessage {
  Message message;
  Delimiters delimiters;
};

// Throws an error of kind ErrTooShort or ErrInvalidHeader; nothing else.
ParsedMessage ParseMessage(std::string_view bytes);

// A path such as "PID(1)-3(2)-1-1"; the numbers are stored 0-based.
struct Query {
  std::string Segment;
  bool HasSegmentOffset = false;
  int SegmentOffset = 0;
  bool HasField = false;
  int Field = 0;
  bool HasFieldOffset = false;
  int FieldOffset = 0;
  bool HasComponent = false;
  int Component = 0;
  bool HasSubComponent = false;
  int SubComponent = 0;

  // The text at the path, or nullopt when any step is missing.
  std::optional<std::string> Get(const Message& message) const;

  bool operator==(const Query&) const = default;
};

// Throws on a malformed path; the text is the message, a line break and the
// call stack, as for ParseMessage.
Query ParseQuery(std::string_view path);

}  // namespace varnel::hl7base
