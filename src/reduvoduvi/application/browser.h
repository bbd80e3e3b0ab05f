// The revision browser: a read-only catalogue of one repository's sources
// and published revisions over an opened Runtime. It lists the repository
// once, keeps a reduced copy for 30 seconds, and hands out pages of 50 with
// cursors bound both to the catalogue's content (its generation) and to
// the list they page through. Downloads can be protected by a restore pin
// that lives exactly as long as the download and is renewed while it runs.
#ifndef TESSARINE_REDUVODUVI_APPLICATION_BROWSER_H_
#define TESSARINE_REDUVODUVI_APPLICATION_BROWSER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/application/runtime.h"
#include "reduvoduvi/repository/reader.h"

namespace reduvoduvi::application {

inline constexpr size_t kBrowserPageSize = 50;
inline constexpr std::string_view kUnidentifiedSourceName = "未识别来源";

struct BrowserSource {
  std::string source_id;
  std::string display_name;
  std::string latest_revision_id;
  std::string latest_created_at;  // RFC 3339, up to nine fraction digits
  int64_t revision_count = 0;
  bool unidentified = false;
};

struct BrowserRevision {
  std::string revision_id;
  std::string source_id;
  std::string created_at;
  std::string writer_client_id;
};

// JSON: {"items":[...],"nextCursor":"..."} (nextCursor left out when
// empty), rows with their keys in declared order, HTML characters escaped.
struct BrowserSourcePage {
  std::vector<BrowserSource> items;
  std::string next_cursor;
  std::string Json() const;
};
struct BrowserRevisionPage {
  std::vector<BrowserRevision> items;
  std::string next_cursor;
  std::string Json() const;
};

// The time text of a revision: UTC, RFC 3339, fraction trimmed.
std::string BrowserTimeText(int64_t unix_nano);

struct ProtectedRead {
  base::Context ctx;              // the download reads under it
  std::function<void()> release;  // never empty; runs its body once
};

struct BrowserOptions {
  Clock now;  // absent: the system clock
  std::chrono::nanoseconds refresh_after = std::chrono::seconds(30);
  std::chrono::nanoseconds pin_lifetime = std::chrono::seconds(120);
  std::chrono::nanoseconds pin_renew_every = std::chrono::seconds(60);
  size_t max_revisions = 100000;
  uint64_t max_text_bytes = 32u << 20;
};

class Browser {
 public:
  explicit Browser(std::shared_ptr<Runtime> runtime,
                   BrowserOptions options = {});

  base::Result<BrowserSourcePage> Sources(const base::Context& ctx,
                                          std::string_view cursor);
  // A source that is absent lists every source.
  base::Result<BrowserRevisionPage> Revisions(
      const base::Context& ctx, const std::optional<std::string>& source,
      std::string_view cursor);
  // The catalogue is not consulted, so a revision newer than it opens.
  base::Result<std::unique_ptr<repository::RevisionView>> OpenRevision(
      const base::Context& ctx, const std::optional<std::string>& source,
      std::string_view revision_id) const;
  base::Result<ProtectedRead> ProtectRead(
      const base::Context& ctx, const repository::RevisionView& view) const;

  const std::shared_ptr<Runtime>& runtime() const { return runtime_; }

 private:
  struct Row {
    std::string revision_id;
    std::string source_id;
    int64_t created_at_unix_nano = 0;
    std::string writer_client_id;
  };
  base::Error Refresh(const base::Context& ctx);  // with mu_ held
  base::Result<size_t> Offset(std::string_view cursor,
                              std::string_view scope) const;
  std::string Next(size_t end, size_t total, std::string_view scope) const;
  Time Now() const;

  std::shared_ptr<Runtime> runtime_;
  BrowserOptions opts_;
  std::mutex mu_;
  std::optional<Time> updated_;
  uint64_t generation_ = 0;
  std::vector<Row> rows_;
  std::vector<BrowserSource> sources_;
};

// The first 8 bytes of SHA-256 of the scope text, as 16 hex digits.
std::string ScopeToken(std::string_view scope);

struct BrowserSession {
  std::shared_ptr<Browser> browser;
  std::string repo_id;
  std::optional<std::string> source_id;
  std::string revision_id;  // empty unless the mode is "snapshot"
  std::string mode;         // "repository", "source" or "snapshot"
  bool protect_reads = false;
  // Closes the Runtime's store.
  base::Error Close() const;
};

// `revision_id` is empty, "latest" (resolved once, here) or an ID.
base::Result<BrowserSession> NewBrowserSession(
    const base::Context& ctx, std::shared_ptr<Runtime> runtime,
    const std::optional<std::string>& source_id, std::string_view revision_id,
    bool protect_reads, BrowserOptions options = {});

}  // namespace reduvoduvi::application

#endif  // TESSARINE_REDUVODUVI_APPLICATION_BROWSER_H_
