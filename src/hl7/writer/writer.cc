#include "hl7/writer/writer.h"

#include <array>

#include "hl7/message_internal.h"
#include "util/errors.h"
#include "util/quote.h"

namespace varnel::hl7::writer {

namespace {

// Writes the message as the encoder's copy would read after
// EncodeMessageWithEncoding (MSH of the first MSH segment padded and MSH-18
// set to the name, every text transcoded), without making that copy.
class Writer {
 public:
  Writer(const Delimiters& d, const charset::Encoding& encoding) : d_(d), encoding_(encoding) {
    for (char c : {d.Field, d.Component, d.Repeat, d.Escape, d.Subcomponent, d.NewLine, d.Segment}) {
      special_[static_cast<unsigned char>(c)] = true;
    }
    stop_ = special_;
    if (encoding.set != charset::Set::None) {
      for (size_t b = 0x80; b < stop_.size(); ++b) stop_[b] = true;
    }
  }

  // Trailing empty parts are left out without measuring any list first:
  // each list is written whole and then cut back to the end of its last
  // item holding text. A textless item writes nothing of its own, only the
  // separators in front of it, so the cut takes back exactly those.
  std::string Write(const Message& message) {
    out_.reserve(SizeHint(message));
    if (!encoding_.Name.empty()) named_ = message.SegmentByType("MSH").index();
    size_t kept = 0;
    int i = 0;
    detail::ForEachChild(message.Word(), 0, [&](const uint64_t& segment) {
      if (i > 0) out_ += d_.Segment;
      if (WriteSegment(static_cast<const Segment&>(*reinterpret_cast<const detail::Node*>(&segment)),
                       i == named_)) {
        kept = out_.size();
      }
      ++i;
    });
    out_.resize(kept);
    return std::move(out_);
  }

  // Returns whether an element of the segment holds text.
  bool WriteSegment(const Segment& segment, bool named) {
    const bool header = segment.TypeView() == "MSH";
    size_t kept = out_.size();
    bool any = false;
    int i = 0;
    detail::ForEachChild(segment.Word(), 1, [&](const uint64_t& field) {
      if (WriteElement(static_cast<const Field&>(*reinterpret_cast<const detail::Node*>(&field)), i++, header,
                       named)) {
        kept = out_.size(), any = true;
      }
    });
    // The encoding's name goes into MSH-18 even when the segment is shorter.
    if (named && i <= kCharsetField) {
      const Field empty;
      while (i <= kCharsetField) WriteElement(empty, i++, header, named);
      kept = out_.size(), any = true;
    }
    out_.resize(kept);
    return any;
  }

  bool WriteField(const Field& field) { return WriteWord(field.Word(), 2); }

 private:
  bool WriteElement(const Field& field, int i, bool header, bool named) {
    if (named && i == kCharsetField) {
      out_ += d_.Field;
      Text(encoding_.Name);
      return true;
    }
    if (header && i == 1) {
      out_ += d_.Field;
      return field.Length() > 0;
    }
    if (header && i == 2) {
      out_ += d_.Component;
      out_ += d_.Repeat;
      out_ += d_.Escape;
      out_ += d_.Subcomponent;
      return field.Length() > 0;
    }
    if (i > 0) out_ += d_.Field;
    return WriteField(field);
  }

  // Writes a part of the level (a field or below) and returns whether it
  // holds text. A chain is its text alone: it has no separators.
  bool WriteWord(const uint64_t& w, int level) {
    namespace hd = hl7base::detail;
    switch (hd::TagOf(w)) {
      case hd::kEmptyTag:
      case hd::kEmptyChainTag:
        return false;
      case hd::kArenaListTag:
      case hd::kHeapListTag: {
        size_t kept = out_.size();
        bool any = false;
        bool first = true;
        int child_level = level + 1;
        if (hd::TagOf(w) == hd::kArenaListTag) {
          // A chain down to a list writes as that list.
          child_level = static_cast<int>(hd::PointerOf<const hd::ArrayHeader>(w)->level);
        }
        const char sep = child_level == 3 ? d_.Repeat : child_level == 4 ? d_.Component : d_.Subcomponent;
        detail::ForEachChild(w, child_level - 1, [&](const uint64_t& item) {
          if (!first) out_ += sep;
          first = false;
          if (WriteWord(item, child_level)) kept = out_.size(), any = true;
        });
        out_.resize(kept);
        return any;
      }
      default: {
        const std::string_view text = hd::TextView(w);
        if (text.empty()) return false;
        Text(text);
        return true;
      }
    }
  }

  static constexpr int kCharsetField = 18;

  // A rough size of the output, so that large texts are not copied again
  // and again while the output grows: for a parsed message the size of its
  // text, for a built one the sum of its texts.
  static size_t SizeHint(const Message& message) {
    if (const size_t parsed = detail::ParsedBytes(message)) return 64 + parsed;
    return 64 + TextSize(message.Word(), 0);
  }
  static size_t TextSize(const uint64_t& w, int level) {
    namespace hd = hl7base::detail;
    if (hd::IsText(w)) return hd::TextView(w).size() + 1;
    size_t n = 1;
    if (hd::TagOf(w) == hd::kArenaListTag || hd::TagOf(w) == hd::kHeapListTag) {
      detail::ForEachChild(w, level, [&](const uint64_t& item) { n += TextSize(item, level + 1); });
    }
    return n;
  }

  void Text(std::string_view text) {
    // Most texts hold neither a delimiter nor a byte to transcode: one scan
    // and a copy.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p != end && !stop_[*p]) ++p;
    if (p == end) {
      out_.append(text);
      return;
    }
    if (charset::detail::Unchanged(encoding_, text)) return Escape(text);
    transcoded_.clear();
    charset::detail::AppendEncoded(encoding_, text, transcoded_);
    Escape(transcoded_);
  }

  void Escape(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    for (;;) {
      const auto* run = p;
      while (p != end && !special_[*p]) ++p;
      out_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      if (p == end) return;
      const char c = static_cast<char>(*p++);
      const char* letter = nullptr;
      if (c == d_.Field) {
        letter = "F";
      } else if (c == d_.Component) {
        letter = "S";
      } else if (c == d_.Repeat) {
        letter = "R";
      } else if (c == d_.Escape) {
        letter = "E";
      } else if (c == d_.Subcomponent) {
        letter = "T";
      } else if (c == d_.NewLine) {
        letter = ".br";
      } else {
        continue;  // the segment separator cannot stand in a text: dropped
      }
      out_ += d_.Escape;
      out_ += letter;
      out_ += d_.Escape;
    }
  }

  Delimiters d_;
  charset::Encoding encoding_;
  int named_ = -1;  // index of the segment whose MSH-18 is the encoding's name
  std::array<bool, 256> special_{};  // bytes written as escapes (or dropped)
  std::array<bool, 256> stop_{};     // those and the bytes that may need transcoding
  std::string out_;
  std::string transcoded_;  // reused for every text that needs transcoding
};

}  // namespace

std::string Encoder::Encode(const Message& message) const {
  return Writer(delimiters, encoding).Write(message);
}

std::string WriteField(const Field& field) {
  Message message;
  message.emplace_back().push_back(field);
  return DefaultEncoder.Encode(message);
}

std::string MessageLogger::LogValue() const {
  std::string out;
  AppendLogValue(out);
  return out;
}

void MessageLogger::AppendLogValue(std::string& out) const {
  // The quoted form of the HL7 text with every backslash-r of it turned
  // into a line break, written in one pass: runs that quoting keeps are
  // copied whole (a document in OBX-5 is one such run). A backslash-r of
  // the quoted form comes from a carriage return, or from a backslash
  // (quoted as two) followed by the letter r.
  const std::string text = DefaultEncoder.Encode(*message_);
  out.reserve(out.size() + text.size() + text.size() / 8 + 16);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t plain = util::PlainASCIIPrefix(rest);
    out.append(rest.data(), plain);
    rest.remove_prefix(plain);
    if (rest.empty()) break;
    if (rest[0] == '\r') {
      out += '\n';
      rest.remove_prefix(1);
    } else if (rest[0] == '\\') {
      if (rest.size() > 1 && rest[1] == 'r') {
        out += "\\\n";
        rest.remove_prefix(2);
      } else {
        out += "\\\\";
        rest.remove_prefix(1);
      }
    } else {
      const size_t n = util::DecodeRune(rest).second;
      util::AppendQuoted(out, rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
}

}  // namespace varnel::hl7::writer
