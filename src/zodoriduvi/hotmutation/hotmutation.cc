/*
 * Validate tests the path before the kind, so a mutation that fails both reports only the missing
 * path, and the mutation itself is left unchanged.
 */
#include "zodoriduvi/hotmutation/hotmutation.h"

#include "base/gofmt.h"

namespace zodoriduvi::hotmutation {

base::Error Mutation::Validate() const {
  if (path.empty())
    return base::NewError("hot mutation path is required",
                          base::Category::kInvalidArgument);
  if (kind != kKindUpsert && kind != kKindDeleteExact &&
      kind != kKindDeleteSubtree) {
    return base::NewError("unsupported hot mutation kind " + base::Quote(kind),
                          base::Category::kInvalidArgument);
  }
  return {};
}

}  // namespace zodoriduvi::hotmutation
