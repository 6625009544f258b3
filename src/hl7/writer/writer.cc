#include "hl7/writer/writer.h"

#include <array>

#include "util/errors.h"
#include "util/quote.h"

namespace varnel::hl7::writer {

namespace {

class Writer {
 public:
  explicit Writer(const Delimiters& d) : d_(d) {
    for (char c : {d.Field, d.Component, d.Repeat, d.Escape, d.Subcomponent, d.NewLine, d.Segment}) {
      special_[static_cast<unsigned char>(c)] = true;
    }
  }

  std::string Write(const Message& message) {
    const int segments = message.Length();
    int i = 0;
    for (const Segment& segment : message) {
      if (i == segments) break;
      if (i > 0) out_ += d_.Segment;
      WriteSegment(segment);
      ++i;
    }
    return std::move(out_);
  }

  void WriteSegment(const Segment& segment) {
    const int n = segment.Length();
    const bool header = segment.TypeView() == "MSH";
    int i = 0;
    for (const Field& field : segment) {
      if (i == n) break;
      if (header && i == 1) {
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
      ++i;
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
        Escape(item.String());
      }
      ++i;
    }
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
  std::array<bool, 256> special_{};
  std::string out_;
};

}  // namespace

std::string Encoder::Encode(const Message& message) const {
  // Without a character set nothing would change: write the caller's
  // message directly instead of a copy.
  if (encoding.Name.empty() && encoding.set == charset::Set::None) {
    return Writer(delimiters).Write(message);
  }
  Message copy = message.Copy();
  try {
    charset::EncodeMessageWithEncoding(copy, encoding);
  } catch (const Error&) {
    // Written as far as it was transcoded.
  }
  return Writer(delimiters).Write(copy);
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
