// The backup browsing handler mounted in the web server.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "reduvoduvi/browsehttp/handler.h"
#include "tessarine/cli/serve.h"

namespace tessarine::cli {

namespace {

namespace browse = reduvoduvi::browsehttp;
namespace hs = internal::httpserve;

// The browsing handler's writer over the server's streamed answer.
class BrowseWriter final : public browse::ResponseWriter {
 public:
  // Holds the server's writer by reference, so an instance must not outlive the request it was
  // made for.
  explicit BrowseWriter(hs::ResponseWriter& w) : w_(w) {}
  hs::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  base::Error Write(std::string_view data) override { return w_.Write(data); }
  void Abort() override { w_.Abort(); }

 private:
  hs::ResponseWriter& w_;
};

}  // namespace

base::Result<std::optional<reduvoduvi::application::BrowserSession>>
PrepareBackupSessionDefault(const base::Context& ctx,
                            const reduvoduvi::cli::WebConfig& config) {
  return reduvoduvi::cli::PrepareWebSession(ctx, config);
}

std::shared_ptr<httpserve::BackupSession> MountBackup(
    const reduvoduvi::application::BrowserSession& session) {
  browse::Options o;
  o.repo_id = session.repo_id;
  o.source_id = session.source_id;
  o.revision_id = session.revision_id;
  o.protect_reads = session.protect_reads;
  // One handler is built per mount and shared by all requests, so anything it counts or limits
  // spans them instead of starting afresh each time.
  auto handler = std::make_shared<browse::Handler>(session.browser, o);
  auto b = std::make_shared<httpserve::BackupSession>();
  b->mode = session.mode;
  b->repo_id = session.repo_id;
  b->revision_id = session.revision_id;
  b->source_id = session.source_id;
  // The closure owns a share of the handler, which therefore lives as long as any copy of this
  // function does.
  b->browse = [handler](httpserve::Response& w, const httpserve::Request& r) {
    browse::Request br;
    br.ctx = r.ctx;
    br.method = r.method;
    br.path = r.path;
    br.raw_query = r.raw_query;
    br.header = r.header;
    // The adapter lives on the stack for this one call, so ServeHTTP has to finish writing before
    // it returns.
    BrowseWriter out(w.Stream());
    handler->ServeHTTP(out, br);
  };
  // Captures its own copy of the session, since the caller's reference may be gone by then. The
  // close error is dropped.
  b->close = [session] { base::IgnoreError(session.Close()); };
  return b;
}

}  // namespace tessarine::cli
