// Plain TCP connections for tests of servers that tell callers apart by
// their address.
#pragma once

#include <chrono>

namespace varnel::testing {

// Connects to 127.0.0.1:port from the source address (any of 127.0.0.0/8),
// with sends and receives limited to `limit` each. The descriptor
// (close-on-exec), or -1 when the connection failed.
int DialFrom(const char* source, int port, std::chrono::seconds limit);

}  // namespace varnel::testing
