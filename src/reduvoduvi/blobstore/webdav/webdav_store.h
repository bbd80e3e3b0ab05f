// A backup repository as resources on a WebDAV server, over HTTP or HTTPS.
//
// Below the base URL the repository is laid out as on a local disk. Every
// operation is one HTTP request or a short sequence of them; the store keeps
// no state between calls but a small pool of libcurl handles (connection
// reuse). objects and named files are held whole in memory.
//
// Write-once: a put first asks whether the resource exists (HEAD) and then
// writes it with one PUT carrying "If-None-Match: *", so a server that
// honours the condition refuses (412) to replace a resource another writer
// stored meanwhile; the store then reads it back and compares. A server that
// ignores the header leaves only the HEAD check; ProbeCapabilities tells
// which (SafeOverwrite).
//
// Credentials go out as basic authentication with every request, over plain
// HTTP only with AllowInsecureHTTP, and never to another host on a redirect.
#ifndef TESSARINE_REDUVODUVI_BLOBSTORE_WEBDAV_WEBDAV_STORE_H_
#define TESSARINE_REDUVODUVI_BLOBSTORE_WEBDAV_WEBDAV_STORE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reduvoduvi/blobstore/blobstore.h"

namespace reduvoduvi::blobstore::webdav {

struct RetryOptions {
  int max_attempts = 0;                     // per HTTP request; below 1: 1
  std::chrono::nanoseconds backoff{0};      // first wait; 0 or less: none
  std::chrono::nanoseconds max_backoff{0};  // ceiling; 0 or less: none
  std::vector<int> status_codes;            // empty: 409, 423, 429, 503
};

struct Options {
  // Basic-authentication credentials, used when either is non-empty. When
  // both are empty, user information in the base URL is used instead.
  std::string username;
  std::string password;
  // Sending credentials over plain http must be asked for explicitly.
  bool allow_insecure_http = false;
  // PEM file of the certificate authorities to trust instead of the
  // system's; empty: the system's. Certificates are always verified.
  std::string ca_file;
  // Whole-request limit (connect, headers and body) when positive.
  std::chrono::nanoseconds timeout{0};
  std::string user_agent;  // sent when non-empty
  RetryOptions retry;
};

class Store final : public IterableBlobStore,
                    public NamedBlobStore,
                    public RangeReader,
                    public ResultPutter,
                    public TrustedBytePutter,
                    public TrustedByteResultPutter,
                    public CapabilityProvider,
                    public ObjectDeleter {
 public:
  using SleepFunc = std::function<base::Error(const base::Context&,
                                              std::chrono::nanoseconds)>;

  ~Store() override;

  base::Result<bool> Exists(const base::Context& ctx,
                            const ObjectRef& ref) override;
  base::Result<std::unique_ptr<ReadCloser>> Get(const base::Context& ctx,
                                                const ObjectRef& ref) override;
  base::Error Put(const base::Context& ctx, const ObjectRef& ref,
                  Reader& data) override;
  base::Result<std::vector<ObjectRef>> List(const base::Context& ctx,
                                            std::string_view kind) override;
  base::Result<PutResult> PutWithResult(const base::Context& ctx,
                                        const ObjectRef& ref,
                                        Reader& data) override;
  base::Error PutTrustedBytes(const base::Context& ctx, const ObjectRef& ref,
                              std::span<const uint8_t> data) override;
  base::Result<PutResult> PutTrustedBytesWithResult(
      const base::Context& ctx, const ObjectRef& ref,
      std::span<const uint8_t> data) override;
  base::Result<std::unique_ptr<ReadCloser>> GetRange(const base::Context& ctx,
                                                     const ObjectRef& ref,
                                                     uint64_t offset,
                                                     uint64_t length) override;
  base::Error Delete(const base::Context& ctx, const ObjectRef& ref) override;
  BackendCapabilities Capabilities() const override { return caps_; }

  base::Result<bool> ExistsNamed(const base::Context& ctx,
                                 std::string_view name) override;
  base::Result<std::unique_ptr<ReadCloser>> GetNamed(
      const base::Context& ctx, std::string_view name) override;
  base::Result<NamedListPage> ListNamed(
      const base::Context& ctx, std::string_view prefix,
      const NamedListOptions& options) override;
  base::Error PutNamed(const base::Context& ctx, std::string_view name,
                       Reader& data) override;

  // Probes the server with a throw-away "data" object and replaces the
  // reported capabilities. Only while no other thread uses the store.
  base::Result<BackendCapabilities> ProbeCapabilities(const base::Context& ctx);

  void SetSleepForTest(SleepFunc fn) { sleep_ = std::move(fn); }

  struct Impl;

 private:
  friend base::Result<std::shared_ptr<Store>> NewStoreWithOptions(
      std::string_view, Options);
  explicit Store(std::unique_ptr<Impl> impl);
  // The body of every put: HEAD, then read-and-compare or collections and
  // a conditional PUT. `verify_stored` checks a found object against ref.
  base::Result<PutResult> PutBytes(const base::Context& ctx,
                                   const ObjectRef& ref,
                                   std::vector<uint8_t> bytes,
                                   bool verify_stored);

  std::unique_ptr<Impl> impl_;
  BackendCapabilities caps_;
  SleepFunc sleep_;
};

// Parses the base URL (scheme "http" or "https", in any case); sends nothing.
base::Result<std::shared_ptr<Store>> NewStoreWithOptions(
    std::string_view base_url, Options opts);

// `url` with the password of its user information replaced by "xxxxx".
std::string RedactURL(std::string_view url);

}  // namespace reduvoduvi::blobstore::webdav

#endif  // TESSARINE_REDUVODUVI_BLOBSTORE_WEBDAV_WEBDAV_STORE_H_
