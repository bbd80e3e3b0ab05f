/*
 * Keeps one-time tickets in a map guarded by one mutex. Issue stores a binding under a random key,
 * and Consume moves it out again, so two racing redemptions cannot both succeed. Expired entries
 * stay in the map until the next Issue sweeps them.
 */
#include "tessarine/httpserve/entries.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/url.h"

namespace tessarine::httpserve {

base::Time EntryRegistry::Now() const {
  return clock_ ? clock_() : base::Time::NowUTC();
}

base::Result<std::string> EntryRegistry::Issue(DockerEntry binding) {
  std::lock_guard<std::mutex> g(mu_);
  base::Time now = Now();
  // Sweeping before the count lets expired tickets free their slots; one whose expiry equals `now`
  // is already dead.
  std::erase_if(items_,
                [&](const auto& kv) { return !kv.second.expires.After(now); });
  if (items_.size() >= kMaxEntries) return base::Fail(kErrEntryBudget);
  base::Result<std::string> raw = base::RandomBytes(32);
  if (!raw) return base::Fail(raw.error());
  // 32 random bytes make 43 unpadded characters from the URL-safe alphabet.
  std::string ticket = base::Base64RawURLEncode(*raw);
  binding.expires = now.Add(kEntryLifetime);
  items_[ticket] = std::move(binding);
  return ticket;
}

base::Result<DockerEntry> EntryRegistry::Consume(std::string_view ticket,
                                                 std::string_view origin) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = items_.find(ticket);
  if (it == items_.end() || !it->second.expires.After(Now()) ||
      it->second.origin != origin) {
    return base::Fail(kErrEntryInvalid);
  }
  DockerEntry e = std::move(it->second);
  items_.erase(it);
  return e;
}

bool ValidOrigin(std::string_view text) {
  base::Result<base::URL> u = base::ParseURL(text);
  if (!u) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  return !u->host.empty() && !u->has_user && u->path.empty() && !u->has_query &&
         !u->has_fragment;
}

}  // namespace tessarine::httpserve
