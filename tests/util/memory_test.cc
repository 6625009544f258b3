#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace varnel::util {
namespace {

// The VmFlags line of the mapping of /proc/self/smaps that holds `at`.
std::string FlagsOfMappingAt(const void* at) {
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> from >> dash >> to && dash == '-' && line.find(' ') > line.find('-')) {
      inside = from <= address && address < to;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

bool SystemOffersLargePages() {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(mode, text);
  return text.find("[never]") == std::string::npos && !text.empty();
}

TEST(ReserveLargeTest, RoomOfMegabytesIsMarkedForLargePages) {
  if (!SystemOffersLargePages()) GTEST_SKIP() << "no transparent huge pages on this system";
  std::string text = "kept";
  ReserveLarge(text, size_t{16} << 20);
  ASSERT_GE(text.capacity(), size_t{16} << 20);
  EXPECT_EQ(text, "kept");
  // A 2 MiB page inside the room: its mapping carries the "hg" flag.
  const auto start = reinterpret_cast<std::uintptr_t>(text.data());
  const auto inside = (start + (std::uintptr_t{4} << 20)) & ~((std::uintptr_t{2} << 20) - 1);
  EXPECT_NE(FlagsOfMappingAt(reinterpret_cast<const void*>(inside)).find(" hg"), std::string::npos);

  std::vector<std::uint8_t> bytes{1, 2, 3};
  ReserveLarge(bytes, size_t{8} << 20);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  const auto vstart = reinterpret_cast<std::uintptr_t>(bytes.data());
  const auto vinside = (vstart + (std::uintptr_t{4} << 20)) & ~((std::uintptr_t{2} << 20) - 1);
  EXPECT_NE(FlagsOfMappingAt(reinterpret_cast<const void*>(vinside)).find(" hg"), std::string::npos);
}

TEST(ReserveLargeTest, SmallRoomAndEnoughRoomAreLeftAlone) {
  std::string text;
  text.reserve(100);
  const size_t before = text.capacity();
  ReserveLarge(text, 50);  // room enough: no new buffer
  EXPECT_EQ(text.capacity(), before);
  ReserveLarge(text, 1000);
  EXPECT_GE(text.capacity(), 1000u);
  AdviseLargePages(nullptr, 0);  // nothing to advise: no effect, no failure
}

}  // namespace
}  // namespace varnel::util
