/*
 * Sets up and shuts down the service, and supplies the planning and store-opening steps its other
 * operations build on.
 */
#include "tessarine/dockerspace/service.h"

#include "base/paths.h"
#include "zodoriduvi/spacesnapshot/planned.h"

namespace tessarine::dockerspace {

// Members initialise in declaration order, so opts_ is filled before root_ and service_scope_ read
// it; opts is moved from by then.
Service::Service(Options opts)
    : opts_(std::move(opts)),
      root_(base::PathClean(opts_.capacity_root) + "-docker"),
      service_scope_(opts_.ctx) {}

Service::~Service() { Close(); }

void Service::Close() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (auto& [id, job] : jobs_) {
      if (job->cancel) job->cancel();
    }
    // Taking the threads out lets the joins run without mu_, which a finishing worker may need,
    // and leaves a repeated Close nothing to join.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) {
    if (t.joinable()) t.join();
  }
}

base::Result<Plan> Service::MakeScopePlan(const base::Context& ctx,
                                          const Selection& selection) {
  auto d = Discover(ctx, *opts_.engine);
  if (!d) return base::Fail(d.error());
  return MakePlan(d->containers, d->info, selection);
}

base::Result<Plan> Service::PlanFrom(const base::Context& ctx,
                                     const Selection& selection,
                                     const Discovery* known) {
  if (known == nullptr) return MakeScopePlan(ctx, selection);
  // No Engine call here, so container changes since known was taken go unseen.
  return MakePlan(known->containers, known->info, selection);
}

base::Result<ss::Store> Service::OpenStore(bool create) const {
  return ss::OpenPlanned(root_, create, 1, opts_.storage_plan);
}

}  // namespace tessarine::dockerspace
