#include "hl7/writer/writer.h"

#include <array>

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
  }

  std::string Write(const Message& message) {
    out_.reserve(SizeHint(message));
    const int segments = message.Length();
    if (!encoding_.Name.empty()) named_ = message.SegmentByType("MSH").index();
    int i = 0;
    for (const Segment& segment : message) {
      if (i == segments) break;
      if (i > 0) out_ += d_.Segment;
      WriteSegment(segment, i == named_);
      ++i;
    }
    return std::move(out_);
  }

  void WriteSegment(const Segment& segment, bool named) {
    int n = segment.Length();
    if (named && n < kCharsetField + 1) n = kCharsetField + 1;
    const bool header = segment.TypeView() == "MSH";
    const Field empty;
    for (int i = 0; i < n; ++i) {
      const Field& field = static_cast<size_t>(i) < segment.size() ? segment[static_cast<size_t>(i)] : empty;
      if (named && i == kCharsetField) {
        out_ += d_.Field;
        Text(encoding_.Name);
      } else if (header && i == 1) {
        out_ += d_.Field;
      } else if (header && i == 2) {
        out_ += d_.Component;
        out_ += d_.Repeat;
        out_ += d_.Escape;
        out_ += d_.Subcomponent;
      } else {
        if (i > 0) out_ += d_.Field;
        WriteField(field);
      }
    }
  }

  void WriteField(const Field& field) { WriteList(field, d_.Repeat); }

 private:
  template <class List>
  void WriteList(const List& list, char separator) {
    const int n = list.Length();
    int i = 0;
    for (const auto& item : list) {
      if (i == n) break;
      if (i > 0) out_ += separator;
      if constexpr (std::is_same_v<List, Field>) {
        WriteList(item, d_.Component);
      } else if constexpr (std::is_same_v<List, Repetition>) {
        WriteList(item, d_.Subcomponent);
      } else {
        Text(item.String());
      }
      ++i;
    }
  }

  static constexpr int kCharsetField = 18;

  // A rough size of the output, so that large texts are not copied again
  // and again while the output grows.
  static size_t SizeHint(const Message& message) {
    size_t n = 64;
    for (const Segment& s : message) {
      for (const Field& f : s) {
        for (const Repetition& r : f) {
          for (const Component& c : r) {
            for (const Subcomponent& x : c) n += x.String().size() + 1;
          }
        }
      }
    }
    return n;
  }

  void Text(std::string_view text) {
    if (charset::detail::Unchanged(encoding_, text)) return Escape(text);
    std::string transcoded = charset::Encode(encoding_, text);
    Escape(transcoded);
  }

  void Escape(std::string_view text) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (!special_[static_cast<unsigned char>(c)]) continue;
      out_.append(text.data() + start, i - start);
      start = i + 1;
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
    out_.append(text.data() + start, text.size() - start);
  }

  Delimiters d_;
  charset::Encoding encoding_;
  int named_ = -1;  // index of the segment whose MSH-18 is the encoding's name
  std::array<bool, 256> special_{};
  std::string out_;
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
  std::string quoted = util::Quote(DefaultEncoder.Encode(*message_));
  std::string out;
  out.reserve(quoted.size());
  // Inside the quotes; every backslash-r becomes a line break.
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 2 < quoted.size() && quoted[i + 1] == 'r') {
      out += '\n';
      ++i;
    } else {
      out += quoted[i];
    }
  }
  return out;
}

}  // namespace varnel::hl7::writer
