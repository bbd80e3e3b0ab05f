// The backup browsing handler: read-only HTTP answers about one repository
// (its sources and revisions as JSON pages, a directory of a revision as
// JSON, single files as downloads with byte ranges, and server-rendered
// pages), working only through the revision Browser and opened revisions.
// It writes nothing to the repository except the restore pins that protect
// downloads.
//
// The handler is a function from a Request record to a ResponseWriter, so
// any server can drive it; a download streams through the writer in windows
// of at most 1 MiB, and a window that cannot be fetched aborts the answer
// (the connection is dropped, the client never sees a complete answer).
#ifndef TESSARINE_REDUVODUVI_BROWSEHTTP_HANDLER_H_
#define TESSARINE_REDUVODUVI_BROWSEHTTP_HANDLER_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/httpserve/httpserve.h"
#include "reduvoduvi/application/browser.h"
#include "reduvoduvi/metadata/reader.h"

namespace reduvoduvi::browsehttp {

class Query;
using Header = ::internal::httpserve::Header;

struct Request {
  base::Context ctx;  // ends when the client goes away
  std::string method;
  std::string path;       // decoded
  std::string raw_query;  // as sent
  Header header;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sends the status and the headers; at most once (a later call does
  // nothing). A Write without it sends 200 first.
  virtual void WriteHeader(int status) = 0;
  virtual base::Error Write(std::string_view data) = 0;
  // Drops the connection at once: whatever is still unsent is lost.
  virtual void Abort() = 0;
};

// A ResponseWriter that keeps the answer in memory (tests, buffering
// servers).
class MemoryResponseWriter final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  base::Error Write(std::string_view data) override;
  void Abort() override { aborted_ = true; }

  int status() const { return status_; }
  const Header& sent_header() const { return sent_; }
  const std::string& body() const { return body_; }
  bool aborted() const { return aborted_; }

 private:
  Header header_;
  Header sent_;
  int status_ = 0;
  std::string body_;
  bool aborted_ = false;
};

struct Options {
  std::string repo_id;
  std::optional<std::string> source_id;
  std::string revision_id;  // empty unless fixed to a revision
  bool protect_reads = false;
};

// A counting semaphore whose waits end with the waiter's scope.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  bool Acquire(const base::Context& ctx);
  void Release();
  int free() const {
    std::lock_guard<std::mutex> lk(mu_);
    return free_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

class Handler {
 public:
  Handler(std::shared_ptr<application::Browser> browser, Options options);

  // Never fails otherwise: every outcome is an answer (or an abort).
  void ServeHTTP(ResponseWriter& w, const Request& r);

  Slots& request_slots() { return requests_; }
  Slots& download_slots() { return downloads_; }

 private:
  void Dispatch(ResponseWriter& w, const Request& r, const Query& q);
  void ServeFile(ResponseWriter& w, const Request& r, const Query& q,
                 const std::string& path, bool slot_held);
  void ServePage(ResponseWriter& w, const Request& r, const Query& q);
  std::optional<std::string> Source(const Query& q) const;
  std::string Revision(const Query& q) const;

  std::shared_ptr<application::Browser> browser_;
  Options options_;
  Slots requests_{16};
  Slots downloads_{4};
};

// Whether a path may be looked up: no backslash or NUL, no leading "/", no
// "." or ".." segment. Empty paths and empty segments pass.
bool SafePath(std::string_view path);

// The JSON error answer: 409 for an expired cursor (its text), 404 for
// anything not found ("source, revision or file unavailable"), else 503
// "repository unavailable".
void WriteError(ResponseWriter& w, const base::Error& err);

// The rows of /api/entries: every DirEntry field under its own name, then
// PathID (the path in unpadded base64url) and SizeBytes (decimal text).
std::string ExactEntriesJson(const std::vector<metadata::DirEntry>& entries);

}  // namespace reduvoduvi::browsehttp

#endif  // TESSARINE_REDUVODUVI_BROWSEHTTP_HANDLER_H_
