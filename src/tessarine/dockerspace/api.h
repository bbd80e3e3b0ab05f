// The /api/docker-space/ handler: a request -> response function over the
// web server's handler interface. The web server builds one per local
// session, mounts it on the prefix "/api/docker-space/" behind its request
// guard and serves "/api/docker-space/entry" itself.
//
// Routes (exact paths): GET|POST jobs, GET plan, GET view, POST cancel,
// POST finish, GET analysis, GET|POST snapshot, GET container, GET state.
// A known path with another method answers 405 (with "Allow: GET" on
// container and state); any other path 404 "404 page not found". Bodies are
// read strictly, at most 8192 bytes. Jobs live in the service and outlive
// the request that started them.
#ifndef TESSARINE_TESSARINE_DOCKERSPACE_API_H_
#define TESSARINE_TESSARINE_DOCKERSPACE_API_H_

#include <memory>

#include "internal/httpserve/httpserve.h"
#include "tessarine/dockerspace/engine.h"

namespace tessarine::dockerspace {

class Service;

// `engine` answers container and state; without `service` every other
// path answers 404 and state comes from discovery alone. The handler keeps
// both alive; closing the service stays with its owner.
internal::httpserve::Handler NewAPIHandler(std::shared_ptr<Engine> engine,
                                           std::shared_ptr<Service> service);

}  // namespace tessarine::dockerspace

#endif  // TESSARINE_TESSARINE_DOCKERSPACE_API_H_
