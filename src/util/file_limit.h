// The process's open-file limit, and connection caps that fit inside it.
//
// A server that lets its peers open connections until the descriptors run
// out fails somewhere else: the state file, a log rotation or a platform
// request gets "Too many open files". So a program raises its soft limit to
// the hard one at start and gives its servers connection caps that leave
// room for everything else it opens; when the limit is too low for the
// default caps, it lowers them and says what limit to set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "util/logging/slog.h"

namespace varnel::util {

// A limit without bound (RLIM_INFINITY).
inline constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

struct FileLimit {
  uint64_t soft_at_start = 0;
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard limit and logs one info record
// "open-file limit" with soft, hard and softAtStart. A limit that cannot be
// raised stays as it was (the record then carries the error); one that
// cannot be read counts as unlimited, with a warning.
FileLimit RaiseFileLimit();

// The descriptors this process holds now, counted in /proc/self/fd; the
// three standard streams when that cannot be read.
uint64_t OpenDescriptors();

// Whatever the limit, a server may hold at least this many connections
// (or its default, when that is smaller): a service that serves nobody is
// no safer than one that may run short.
inline constexpr size_t kMinConnectionCap = 16;

// Kept free beside everything counted, for what the count misses: a
// connection that was made room for but is not closed yet, a file opened
// by a library.
inline constexpr uint64_t kDescriptorMargin = 64;

// Each server's listening socket, and a connection accepted before it is
// turned away or made room for.
inline constexpr uint64_t kDescriptorsPerServer = 2;

struct FittedCaps {
  std::vector<size_t> caps;  // in the order of the wanted ones
  uint64_t reserved = 0;     // the descriptors kept for everything else
  uint64_t needed = 0;       // reserved plus every wanted cap
  bool lowered = false;
};

// Fits the wanted connection caps of a program's servers into what the
// limit leaves beside the reserve. When all fit, they stay. Otherwise each
// gets its share of the room left, in proportion to what it wanted,
// rounded down; a cap whose share would fall below kMinConnectionCap (or
// below what it wanted, when that is less) gets that floor, and the others
// share the rest. Only when the floors alone pass the room do the caps
// together pass it; the warning of the lowered caps makes that known.
FittedCaps FitCaps(uint64_t limit, uint64_t reserved, std::span<const size_t> wanted);

// The limit to set for the default caps: needed, rounded up to a multiple
// of 1024.
uint64_t AdvisedFileLimit(uint64_t needed);

// The warning that the caps were lowered: the limit, the descriptors
// reserved, the caps chosen (given by the caller, one attribute each) and
// the LimitNOFILE that would keep the defaults.
void WarnLoweredCaps(uint64_t limit, const FittedCaps& fit, std::vector<logging::Attr> caps);

}  // namespace varnel::util
