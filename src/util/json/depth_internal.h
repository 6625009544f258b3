// How deep the JSON readers of this folder let a value nest.
#pragma once

namespace varnel::util::json {

// Deeper nesting is refused: parsing, copying and writing a value recurse
// once per level, so a hostile answer could otherwise exhaust the stack
// (records nest a few levels; a thousand stays far within a thread's
// stack, also with the sanitizers' larger frames). Parsed values and the
// raw scan keep the same limit, so a text that one of them accepts the
// other does not refuse for its depth.
inline constexpr int kMaxDepth = 1000;

}  // namespace varnel::util::json
