// Query views: a read-only search service over a fixed set of libraries,
// opened at their current generations and pinned (life locks held shared)
// until the view is closed, so removal and maintenance cannot delete what
// it reads. Builds may publish newer generations meanwhile.
#ifndef TESSARINE_ZODORIDUVI_CLISTORE_QUERY_H_
#define TESSARINE_ZODORIDUVI_CLISTORE_QUERY_H_

#include <memory>
#include <vector>

#include "base/error.h"
#include "zodoriduvi/clistore/store.h"
#include "zodoriduvi/service/service.h"

namespace zodoriduvi::clistore {

class QueryView {
 public:
  QueryView() = default;
  ~QueryView();
  QueryView(const QueryView&) = delete;
  QueryView& operator=(const QueryView&) = delete;

  // The service over the pinned generations; null after Close.
  service::Service* service() const { return service_.get(); }
  // One descriptor per library, in library id order; kept after Close.
  const std::vector<Descriptor>& descriptors() const { return descriptors_; }

  // Closes the service, then releases the pins from the last taken to the
  // first; the failures joined. A second Close does nothing.
  base::Error Close();

 private:
  friend class Store;
  std::unique_ptr<service::Service> service_;
  std::vector<Descriptor> descriptors_;
  std::vector<Lock> pins_;
};

}  // namespace zodoriduvi::clistore

#endif  // TESSARINE_ZODORIDUVI_CLISTORE_QUERY_H_
