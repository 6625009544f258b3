// Replacing a file so that a reader, or the file after a crash, shows
// either the old or the new content in full, never a mix.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::util::persistence {

// Writes data to a new temporary file beside path (created exclusively
// under a random name), flushes it, gives it the permission bits of the
// file it replaces (owner-only read and write for a new file), renames it
// over path and syncs the directory so that the rename itself survives a
// crash. On failure the temporary file is removed and an Error with the
// failing step is thrown.
void WriteFileAtomically(const std::string& path, std::string_view data);

// Removes the temporary files that writes of path left behind when they were
// interrupted (a crash, a kill): plain files beside path whose name is
// path's own followed by the temporary suffix of WriteFileAtomically, and
// nothing else. Returns the paths removed; throws when the directory
// cannot be listed or a file cannot be removed. Only for when no write of
// path can be under way.
std::vector<std::string> RemoveStaleTemporaryFiles(const std::string& path);

}  // namespace varnel::util::persistence
