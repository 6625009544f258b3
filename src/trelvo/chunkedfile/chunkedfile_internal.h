// The splitting of a chunk text, kept inside the package.
#pragma once

#include <string_view>
#include <vector>

namespace varnel::trelvo::chunkedfile {

// The pieces of a chunk text: every ";" at the start and end removed, the
// rest split at each ";". Empty pieces between two ";" stay (and an empty
// rest is one empty piece), so that their decryption fails.
std::vector<std::string_view> SplitChunkText(std::string_view text);

}  // namespace varnel::trelvo::chunkedfile
