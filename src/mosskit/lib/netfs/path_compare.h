// The comparison of the path order (see pathorder/pathorder.h).
//
// Only pathorder calls these; everything else goes through pathorder.
#ifndef TESSARINE_MOSSKIT_LIB_NETFS_PATH_COMPARE_H_
#define TESSARINE_MOSSKIT_LIB_NETFS_PATH_COMPARE_H_

#include <string_view>

namespace mosskit::lib::netfs {

// -1, 0 or +1 for two marker paths (a trailing "/" names a directory):
// component by component from the left; at the first level where they
// differ a path that ends there precedes one that goes deeper, a
// non-directory precedes a directory, otherwise the components compare as
// unsigned bytes. An empty text (the root) precedes everything.
int PathCompareV2(std::string_view a, std::string_view b);

// The same on paths without their marker, the directory flags given apart.
// Callers with normalised paths use it to avoid building marker paths.
int PathCompareSplit(std::string_view a, bool a_dir, std::string_view b,
                     bool b_dir);

}  // namespace mosskit::lib::netfs

#endif  // TESSARINE_MOSSKIT_LIB_NETFS_PATH_COMPARE_H_
