// Docker entry tickets: one-time, 30-second, origin-bound passes that open
// the Docker space page in a browser that holds no session. They live only
// in memory; at most 128 unexpired ones exist at a time.
#ifndef TESSARINE_TESSARINE_HTTPSERVE_ENTRIES_H_
#define TESSARINE_TESSARINE_HTTPSERVE_ENTRIES_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/gotime.h"

namespace tessarine::httpserve {

inline constexpr std::chrono::seconds kEntryLifetime{30};
inline constexpr size_t kMaxEntries = 128;

inline constexpr base::Sentinel kErrEntryBudget{"entry ticket budget exhausted",
                                                base::Category::kUnavailable};
inline constexpr base::Sentinel kErrEntryInvalid{
    "entry ticket invalid or expired", base::Category::kNotFound};

// The container facts a ticket is bound to.
struct DockerContainer {
  std::string id;  // full container ID
  std::string signature;
  std::string daemon_id;
};

// Looks a container up by full ID and checks a non-empty expected
// signature; fails when the ID is not a full ID, the container is gone or
// the signature differs.
using DockerSelect = std::function<base::Result<DockerContainer>(
    const base::Context& ctx, std::string_view id, std::string_view signature)>;

struct DockerEntry {
  std::string id;
  std::string signature;
  std::string daemon_id;
  std::string origin;
  base::Time expires;
};

using EntryClock = std::function<base::Time()>;

class EntryRegistry {
 public:
  explicit EntryRegistry(EntryClock clock = {}) : clock_(std::move(clock)) {}
  void SetClock(EntryClock clock) { clock_ = std::move(clock); }

  // Prunes expired tickets, then stores `binding` under a new ticket that
  // lives 30 seconds. kErrEntryBudget when 128 live tickets exist.
  base::Result<std::string> Issue(DockerEntry binding);
  // The binding of a live ticket redeemed from exactly its origin, spent
  // now; otherwise kErrEntryInvalid and nothing is spent.
  base::Result<DockerEntry> Consume(std::string_view ticket,
                                    std::string_view origin);

 private:
  base::Time Now() const;
  std::mutex mu_;
  std::map<std::string, DockerEntry, std::less<>> items_;
  EntryClock clock_;
};

// An origin a ticket may be bound to: an http or https URL with a host (and
// maybe a port) and nothing else, not even a "/" path.
bool ValidOrigin(std::string_view text);

}  // namespace tessarine::httpserve

#endif  // TESSARINE_TESSARINE_HTTPSERVE_ENTRIES_H_
