// The configured forms of the process-wide structured logger: one text line
// or one JSON object per record, written with one write call each.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/logging/slog.h"

namespace varnel::util::logging {

class RecordLine;

// Where a handler writes one whole record. Implementations serialise their
// own writes and throw an Error when a write fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view record) = 0;
  // One record given in parts (a large message is not copied into the
  // line); written as one record, by default joined and handed to Write.
  virtual void WriteParts(std::span<const std::string_view> parts);
  // One record that holds a large text, written piece by piece while the
  // writer holds its lock, so that it stays one whole record; by default
  // built whole and handed to Write.
  virtual void WriteFrom(const LargeText& record);
};

// Standard error, through the same sink as the built-in form.
class StandardErrorWriter final : public Writer {
 public:
  void Write(std::string_view record) override { WriteStandardError(record); }
  void WriteParts(std::span<const std::string_view> parts) override { WriteStandardError(parts); }
  void WriteFrom(const LargeText& record) override { WriteStandardError(record); }
};

// "YYYY-MM-DD hh:mm:ss LVL message key=value ...": local time to the
// second (left out for a record without time), a three-letter level, the
// message unchanged, then the handler's attributes and the record's, each
// key prefixed by its open groups, values without quotes. Every level is
// written. A record that holds a large text goes to the writer piece by
// piece, never built whole.
class TextHandler final : public Handler {
 public:
  explicit TextHandler(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
  bool Enabled(Level) const override { return true; }
  void Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

 private:
  std::shared_ptr<Writer> writer_;
  std::string attrs_;   // the handler's attributes, already formatted
  std::string prefix_;  // open groups, each followed by "."
};

// One JSON object per line: "time" (RFC 3339, local offset, fraction as
// needed), "level" ("DEBUG", "INFO", "WARN", "ERROR"), "msg", then the
// attributes (a group is a nested object). Texts that are not valid UTF-8
// are written with replacement characters. Every level is written. A
// record that holds a large text goes to the writer piece by piece, escaped
// as the pieces come.
class JSONHandler final : public Handler {
 public:
  explicit JSONHandler(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
  bool Enabled(Level) const override { return true; }
  void Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

 private:
  // The attributes added at one group depth; frames_[0] is the top level,
  // each later frame is opened by WithGroup.
  struct Frame {
    std::string group;
    std::vector<Attr> attrs;
  };
  // The members of frames_[i] and the groups inside it; the record's own
  // attributes belong to the innermost group.
  void AppendFrames(RecordLine& out, const std::vector<Attr>& record, size_t i, bool& first) const;

  std::shared_ptr<Writer> writer_;
  std::vector<Frame> frames_{Frame{}};
};

// A handler writing to the writer at debug level: JSON lines when json is
// set, text lines otherwise.
std::shared_ptr<Handler> handlerForJSON(std::shared_ptr<Writer> writer, bool json);

}  // namespace varnel::util::logging
