// The quoted forms of texts that error messages use ("%q").
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::util {

// A double-quoted text: \a \b \f \n \r \t \v \" \\ escaped, \xNN for each
// byte of invalid UTF-8 and for ASCII controls, \uNNNN or \UNNNNNNNN for
// other characters that are not printable; printable non-ASCII characters
// are kept as they are.
std::string Quote(std::string_view text);

// How much of a value an error text quotes: enough to recognise it, not a
// whole file's worth in every log line.
inline constexpr size_t kQuotedValueLimit = 256;

// Quote of the text, cut after its first kQuotedValueLimit bytes (at a
// character boundary) and then followed by "... (N bytes)".
std::string QuoteShort(std::string_view text);

// The text as it is, cut the same way: for a value that a peer chose (a
// message id, a facility) in a log record, where one hostile value must not
// make a line of megabytes.
std::string Shorten(std::string_view text);

// A long text cut in the middle instead: its first and its last half of
// limit bytes (at character boundaries) around "... (N bytes) ...". For an
// error text, whose start says what failed and whose end its cause, with a
// peer's value of any size in between.
std::string ShortenMiddle(std::string_view text, size_t limit = kQuotedValueLimit);

// Appends what Quote writes for text, without the surrounding double
// quotes.
void AppendQuoted(std::string& out, std::string_view text);

// What Quote writes for one byte taken alone: for an ASCII byte that it
// changes, its escape (\" \\ \a \b \f \n \r \t \v, \xNN for other
// controls); for a byte from 0x80 on, \xNN (its form where it starts no
// valid character). Printable ASCII other than '"' and '\\' has none
// (size 0). Writers of the quoted form that take bytes one by one copy an
// escape's four bytes whole and step on by its size.
struct ByteEscape {
  std::array<char, 4> text;
  unsigned char size;
};
extern const std::array<ByteEscape, 256> kByteEscapes;

// The bytes that Quote (and a JSON string) keeps as they are and that are
// ASCII: printable ASCII other than '"' and '\\'.
inline constexpr std::array<bool, 256> kPlainASCII = [] {
  std::array<bool, 256> plain{};
  for (size_t b = 0x20; b < 0x7F; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

// The length of the start of text that holds only kPlainASCII bytes. Long
// texts are mostly such runs, which are then copied whole.
size_t PlainASCIIPrefix(std::string_view text);

// The single-quoted literal of one character ('a', '\'', '\x00', 'ä').
std::string QuoteRune(char32_t rune);

// Decodes one UTF-8 sequence at the start of text. Returns the character and
// the number of bytes taken; an invalid sequence gives U+FFFD and 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view text);

// The start of a UTF-8 character at the end of one piece of a text written
// in pieces, held until the rest of it comes with the next piece. What is
// held is written (quoted, escaped) once it is whole or broken by another
// byte, alone: decoding it then gives what decoding it inside the whole
// text gives.
class SplitRune {
 public:
  // How many bytes at the end of text start a character whose rest may
  // still come; 0 when none do.
  static size_t OpenEnd(std::string_view text);

  bool Holding() const { return size_ != 0; }
  // Holds the start of a character (bytes that OpenEnd counted).
  void Hold(std::string_view start);
  // Takes the bytes the held character still needs from the start of the
  // next piece. Once the character is done (whole, or broken by another
  // byte), returns the rest of the piece, to be written after Release();
  // nothing while the piece ran out first (the character is still held).
  std::optional<std::string_view> Fill(std::string_view piece);
  // The held bytes, to be written; nothing is held afterwards.
  std::string_view Release();

 private:
  std::array<char, 4> bytes_{};
  size_t size_ = 0;
};

// Appends the UTF-8 form of a character (U+FFFD for surrogates and values
// past U+10FFFF).
void AppendRune(std::string& out, char32_t rune);

// Whether quoting keeps the character as it is (inline: quoting asks for
// every character of a text).
inline bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // Controls, spaces other than U+0020, format characters, surrogates,
  // private use and non-characters are not printable.
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000) return false;
  return r <= 0x10FFFF;
}

}  // namespace varnel::util
