// The parsed form of a message costs at most 8 bytes per byte of it (plus a
// fixed 4 KiB), whatever its shape: measured with counting replacements of
// the allocation functions of this test program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "hl7/parser/parser.h"
#include "hl7base/compact.h"
#include "util/errors.h"

namespace {

// Sum of the sizes requested by live allocations; the headers and malloc's own overhead are left
// out.
std::atomic<size_t> current_bytes{0};
std::atomic<size_t> peak_bytes{0};
// Room in front of each block for its size. Sixteen bytes rather than sizeof(size_t) keep the
// returned pointer on a 16-byte boundary where malloc gives one.
constexpr size_t kHeader = 16;

void* Counted(size_t size) {
  auto* p = static_cast<char*>(std::malloc(size + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(p) = size;
  // fetch_add returns the old total, so the size is added again to get the total including this
  // block.
  const size_t now = current_bytes.fetch_add(size) + size;
  size_t peak = peak_bytes.load();
  // Raises the peak without a lock. A failed exchange reloads peak with the current value, and the
  // loop ends once another thread has stored one at least as high.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p + kHeader;
}

// Takes the size from the header, so it must be given a pointer that came from Counted, or null,
// which is ignored.
void Uncounted(void* q) {
  if (q == nullptr) return;
  char* p = static_cast<char*>(q) - kHeader;
  current_bytes.fetch_sub(*reinterpret_cast<size_t*>(p));
  std::free(p);
}

}  // namespace

// These forms have to be replaced together: a block from Counted starts 16 bytes before the
// pointer handed out, and freeing that pointer directly would corrupt the heap. The sized deletes
// ignore their argument because the header already has the size.
void* operator new(size_t size) { return Counted(size); }
void* operator new[](size_t size) { return Counted(size); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t) noexcept { Uncounted(p); }

namespace varnel::hl7 {
namespace {

// Repeats whole pieces until at least `bytes` are reached, so the result can run over by less than
// one piece: 262144 bytes of the 9-byte "ABCDEFGH|" become 262152.
std::string Repeat(const std::string& piece, size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

struct Shape {
  const char* name;
  std::string body;
  bool may_be_refused = false;  // more parts than the bound allows
};

TEST(ParseMemory, AtMostEightBytesPerByteOfAnyShape) {
  constexpr size_t kSize = 256 * 1024;
  // MSH-18 names the character set.
  const std::string latin1 = "MSH|^~\\&|" + std::string(15, '|') + "8859/1\r";
  // The text after "MSH|^~\&|" starts at MSH-3; fifteen more delimiters lead to MSH-18.
  const std::string utf8 = "MSH|^~\\&|" + std::string(15, '|') + "UNICODE UTF-8\r";
  const std::vector<Shape> shapes = {
      {"fields", "MSH|^~\\&|" + Repeat("|", kSize)},
      {"components", "MSH|^~\\&|" + Repeat("^", kSize)},
      {"repetitions", "MSH|^~\\&|" + Repeat("~", kSize)},
      {"subcomponents", "MSH|^~\\&|" + Repeat("&", kSize)},
      {"short fields", "MSH|^~\\&|" + Repeat("A|", kSize)},
      {"short components", "MSH|^~\\&|" + Repeat("A^", kSize)},
      {"short repetitions", "MSH|^~\\&|" + Repeat("A~", kSize)},
      {"short subcomponents", "MSH|^~\\&|" + Repeat("A&", kSize)},
      {"segments", "MSH|^~\\&|\r" + Repeat("A\r", kSize)},
      {"empty segments", "MSH|^~\\&|\r" + Repeat("|\r", kSize)},
      {"long texts", "MSH|^~\\&|" + Repeat("ABCDEFGH|", kSize)},
      {"escapes", "MSH|^~\\&|" + Repeat("\\F\\ABCDEFGHIJ|", kSize)},
      {"latin-1 texts", latin1 + "PID|" + Repeat("\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9|", kSize)},
      {"one latin-1 text", latin1 + "OBX|" + Repeat("\xE9", kSize)},
      {"invalid utf-8", utf8 + "OBX|" + Repeat("\xFF", kSize)},
      {"realistic", "MSH|^~\\&|HIS|KLINIKUM^1.2.276^ISO|||20240305101500+0100||ADT^A08|1|P|2.5\r" +
                        Repeat("PID|1||4711^^^KLINIKUM^PI~A1^^^AOK^NI||Muster^Erika^^^Dr.||19650412|F|||"
                               "Hauptstr. 5^^Koeln^^50667^DE^H\rPV1|1|I|STA1^101^2^KLINIKUM||||||||||||||||"
                               "V1^^^K^VN\r",
                               kSize)},
      {"pairs of empty subcomponents", "MSH|^~\\&|" + Repeat("&&^", kSize), true},
      {"nested pairs", "MSH|^~\\&|" + Repeat("&^&~", kSize), true},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::string frame = shape.body;
    // Read now because the frame is moved into the parser below. The copy is also made before the
    // baseline, so its allocation is not part of the measured growth.
    const size_t size = frame.size();
    const size_t before = current_bytes.load();
    // Lowers the peak to the baseline; otherwise the highest peak of an earlier shape would be
    // charged to this one.
    peak_bytes.store(before);
    bool refused = false;
    size_t held = 0;
    try {
      Message m = parser::ParseMessage(std::move(frame));
      // Taken while the message is alive. It is destroyed at the end of the try block, before the
      // next shape takes its baseline.
      held = current_bytes.load() - before;
      EXPECT_GT(m.size(), 0u);
    } catch (const Error& e) {
      // Too many parts is the one error tolerated here; another one ends the test with its text.
      ASSERT_TRUE(errors::Is(e, hl7base::detail::ErrTooManyParts)) << e.Text();
      refused = true;
    }
    const size_t peak = peak_bytes.load() - before;
    // The message bytes themselves are kept by the message, not counted
    // against the bound; the arena and the parse's own scratch are.
    const size_t beyond = peak > size ? peak - size : 0;
    // Checked for refused messages too, since a parse that gives up must also stay within the
    // bound. For "fields", 9 + 262144 bytes allow 262153 * 8 + 4608 = 2101832.
    EXPECT_LE(beyond, size * 8 + 4096 + 512) << "peak " << peak << " for " << size << " bytes";
    // The flagged shapes may be parsed or refused; either outcome passes.
    if (!shape.may_be_refused) {
      EXPECT_FALSE(refused);
    }
    RecordProperty(shape.name, refused ? "refused" : std::to_string(double(held) / double(size)));
  }
}

// Runs of empty parts cost one word per delimiter, within the bound: the
// room of the arena's first chunk must not push them past it.
TEST(ParseMemory, LongRunsOfEmptyPartsParse) {
  const std::string msh = "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||ADT^A08|A08-1|P|2.5\r";
  for (size_t n : {size_t{1130}, size_t{5000}, size_t{50000}}) {
    for (char delimiter : {'|', '^', '~', '&'}) {
      SCOPED_TRACE(::testing::Message() << n << " of " << delimiter);
      // The X ends the run with a filled part, so the empty ones before it are not trailing. PV1
      // follows to show that parsing goes on correctly after the run.
      std::string bytes = msh + "PID|1||12345\rZBE|" + std::string(n, delimiter) + "X\rPV1|1|I";
      Message m = parser::ParseMessage(std::move(bytes));
      ASSERT_EQ(m.size(), 4u);
      EXPECT_EQ(m.GetString("PV1", 2, 1, 1, 1), "I");
    }
  }
}

TEST(ParseMemory, RealisticMessagesAreFarBelowTheBound) {
  // The literal is split after \xDF because a hex escape takes in every hex digit that follows,
  // and the next letter is an e.
  const std::string adt =
      "MSH|^~\\&|HIS|KLINIKUM^1.2.276.0.76.3.1.1^ISO|TRELVO|PRAXIS|20240305101500+0100||ADT^A08^ADT_A01|"
      "MSG0000012345|P|2.5|||AL|NE|DE|8859/1\r"
      "EVN|A08|20240305101500+0100|||USER01^Schmidt^Eva\r"
      "PID|1||4711^^^KLINIKUM^PI~A123456789^^^AOK^NI||M\xFCller^J\xFCrgen^Karl^^Dr.^^L||19650412|M|||"
      "Hauptstra\xDF"
      "e 5^^K\xF6ln^^50667^DE^H||0221 123456^PRN^PH||de|M|RK\r"
      "PV1|1|I|STA1^101^2^KLINIKUM^^^^^Station 1||||1234^Arzt^Anna^^^Dr.|5678^Weber^Thomas|||||||||||"
      "V0001234^^^KLINIKUM^VN|||||||||||||||||||||||||20240301080000+0100\r"
      "OBX|1|ST|8302-2^K\xF6rpergr\xF6\xDF"
      "e^LN||182|cm|||||F";
  std::string frame = adt;
  const size_t before = current_bytes.load();
  Message m = parser::ParseMessage(std::move(frame));
  const size_t held = current_bytes.load() - before;
  // The header names 8859/1, so the single byte FC is converted and read back as the UTF-8 pair C3
  // BC.
  EXPECT_EQ(m.GetString("PID", 5, 1, 1, 1), "M\xC3\xBCller");
  // Bytes, arena and message object: a few bytes per byte.
  EXPECT_LE(held, adt.size() * 6) << held << " bytes for " << adt.size();
}

}  // namespace
}  // namespace varnel::hl7
