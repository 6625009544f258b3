// kelmar: the receiving side of an MLLP connection for tests. It prints
// every message it receives, acknowledges it with "AA" and answers patient
// queries (QPD) from a file of identifier groups.
#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hl7/message.h"
#include "hl7/mllp/listener/listener.h"
#include "hl7/patient/identifier.h"

namespace varnel::cmd::kelmar {

using hl7::patient::Identifier;

struct IdentifierHash {
  size_t operator()(const Identifier& id) const noexcept;
};

// Every identifier of the file to the whole group of the line it is on.
using patientIdentifierMap = std::unordered_map<Identifier, std::vector<Identifier>, IdentifierHash>;

// Lines of "system,value" pairs separated by single spaces. A pair that
// occurs on several lines keeps the group of the last one; parts without a
// comma are passed over; reading stops at the first line longer than
// kMaxLineLength (the groups before it stay).
inline constexpr size_t kMaxLineLength = 64 * 1024;
patientIdentifierMap ReadPatientIdentifiers(std::istream& in);
// The file's groups; a file that cannot be opened gives none.
patientIdentifierMap LoadPatientIdentifiers(const std::string& path);

// The PID segment that answers the message's query: QPD-3 (a CX of type
// empty or "PI" with an ISO or UUID authority) looked up in the file, read
// anew. Nothing when the message has no QPD or the identifier is unknown.
// Throws when an identifier of the group cannot be written as a CX.
std::optional<hl7::Segment> AnswerQuery(const hl7::Message& message, const std::string& patientIdentifiers);

// Prints the message to out, followed by an empty line: line feeds
// between segments, UTF-8 with MSH-18 naming it. Written piece by piece,
// never built whole: the printed form of a message of a hundred megabytes
// may be three times its size.
void Print(const hl7::Message& message, std::FILE* out);

// Messages up to this size are printed once their answer has gone out.
inline constexpr size_t kPrintedAfterTheAnswer = 4096;

// Answers the message and prints it to out: the "AA" acknowledgement, with
// the query's PID appended when patientIdentifiers names a file. The output
// is flushed once the answer has gone out, and a small message printed only
// then, so that neither is part of the peer's round trip. A failed write of
// the answer is ignored; a failed query look-up is thrown before anything
// is written to the peer, after the message is printed and flushed.
void HandleMessage(const std::string& patientIdentifiers, std::FILE* out, hl7::mllp::listener::MessageWriter& writer,
                   hl7::Message message);

// The listener's connection cap under the open-file limit: its default
// while the limit holds it beside what kelmar opens itself (what it holds
// when it starts listening, the identifier file read for a query, a CA
// certificate looked up during a handshake, a margin); otherwise lowered
// to fit, with a warning that names the limit to set.
size_t FitConnectionCap(uint64_t limit, uint64_t openAtStart);

// The program: flags, listening, and the exit status (0 for help, 2 for a
// bad command line, 1 when listening fails or stops).
int Main(const std::vector<std::string>& args);

}  // namespace varnel::cmd::kelmar
