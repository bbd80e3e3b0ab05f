// Names of entries that belong to other software on the storage box (private
// service data folders, a file synchronisation tool's metadata). The indexer
// leaves them out of an index and the search command line explains why.
#ifndef TESSARINE_INTERNALPATHS_INTERNALPATHS_H_
#define TESSARINE_INTERNALPATHS_INTERNALPATHS_H_

#include <set>
#include <string>
#include <string_view>

namespace internalpaths {

// The reason reported for an excluded internal entry.
inline constexpr std::string_view kReasonInternalPath = "internal_path";

// The five internal names; fixed for the life of the process.
const std::set<std::string, std::less<>>& InternalNames();

// True when `name` is one of the internal names, byte for byte: whole name,
// case-sensitive. The caller trims typed white space first (see
// IsInternalTrimmed).
bool IsInternal(std::string_view name);

// IsInternal of the name with surrounding white space removed.
bool IsInternalTrimmed(std::string_view name);

// True when any "/"-separated component of `path`, trimmed, is internal:
// "a/.stversions/b" is internal.
bool HasInternalComponent(std::string_view path);

}  // namespace internalpaths

#endif  // TESSARINE_INTERNALPATHS_INTERNALPATHS_H_
