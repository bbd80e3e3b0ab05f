// A backup repository in a directory tree on an SFTP server.
//
// The tree is laid out as the local store lays out its root. Every remote
// step runs through one cached connection per store and is retried on
// transient failures (a lost connection, EOF, reset, refused, broken pipe)
// with a doubling backoff; a transient failure drops the connection and the
// next attempt dials afresh. objects are written to an exclusively created
// temporary file beside the final path (a random suffix, removed on any
// failure) and moved into place with the plain SFTP rename, which refuses an
// existing target, so a put never replaces a stored object and never leaves
// a partial one under its final name.
//
// Objects and named files are held whole in memory; the store offers every
// store interface but Verifier.
#ifndef TESSARINE_REDUVODUVI_BLOBSTORE_SFTP_SFTP_STORE_H_
#define TESSARINE_REDUVODUVI_BLOBSTORE_SFTP_SFTP_STORE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/blobstore/sftp/ssh_client.h"

namespace reduvoduvi::blobstore::sftp {

struct RetryOptions {
  int max_attempts = 0;                     // per remote step; 0 or less: 3
  std::chrono::nanoseconds backoff{0};      // first wait; 0 or less: none
  std::chrono::nanoseconds max_backoff{0};  // ceiling; 0 or less: none
};

struct Options {
  std::string address;  // "host:port"; required
  std::string
      root;  // repository directory; relative roots resolve on the server
  std::shared_ptr<const ClientConfig>
      ssh_config;                       // required, with HostKeyCallback
  std::chrono::nanoseconds timeout{0};  // TCP connect only; 0: none
  RetryOptions retry;
};

// The options the command line opens a store with (15 s connect timeout, 3
// attempts, 200 ms first backoff, 1 s ceiling).
RetryOptions CommandLineRetry();

class Store final : public IterableBlobStore,
                    public NamedBlobStore,
                    public RangeReader,
                    public ResultPutter,
                    public TrustedBytePutter,
                    public TrustedByteResultPutter,
                    public CapabilityProvider,
                    public ObjectDeleter {
 public:
  using ConnectFunc = std::function<base::Result<std::shared_ptr<SftpClient>>(
      const base::Context&)>;
  using SleepFunc = std::function<base::Error(const base::Context&,
                                              std::chrono::nanoseconds)>;

  ~Store() override;

  const std::string& root() const { return root_; }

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

  // Probes what the server really does with a throw-away "data" object and
  // replaces the reported capabilities. Only while no other thread uses the
  // store.
  base::Result<BackendCapabilities> ProbeCapabilities(const base::Context& ctx);

  // Closes the cached connection; every later remote step fails with
  // "use of closed network connection". A second Close reports nothing.
  base::Error Close();

  // Test seams: how connections are opened and how backoff waits.
  void SetConnectForTest(ConnectFunc fn) { connect_ = std::move(fn); }
  void SetSleepForTest(SleepFunc fn) { sleep_ = std::move(fn); }

 private:
  friend base::Result<std::shared_ptr<Store>> NewStore(Options opts);
  explicit Store(Options opts);

  // Runs one remote step with the retry rules.
  base::Error WithClient(const base::Context& ctx,
                         const std::function<base::Error(SftpClient&)>& step);
  base::Result<std::shared_ptr<SftpClient>> CurrentClient(
      const base::Context& ctx);
  void CloseClient();
  base::Error SleepBeforeRetry(const base::Context& ctx, int attempt);

  base::Result<std::unique_ptr<RemoteFile>> OpenPath(const base::Context& ctx,
                                                     const std::string& path);
  base::Result<std::vector<uint8_t>> ReadPath(const base::Context& ctx,
                                              const std::string& path,
                                              uint64_t size_hint = 0);
  base::Error WriteFile(const base::Context& ctx, const std::string& path,
                        std::span<const uint8_t> data, bool* created);
  base::Result<FileInfo> StatPath(const base::Context& ctx,
                                  const std::string& path);
  base::Result<std::vector<DirEntry>> ReadDirPath(const base::Context& ctx,
                                                  const std::string& path);
  base::Error RemovePath(const base::Context& ctx, const std::string& path);
  base::Error EnsureParents(const base::Context& ctx, const std::string& path);
  base::Error WalkFiles(
      const base::Context& ctx, const std::string& dir, int depth,
      const std::function<base::Error(const std::string&)>& visit);

  base::Result<std::string> ObjectPathOf(const ObjectRef& ref) const;
  base::Result<std::string> NamedPathOf(std::string_view name) const;
  base::Result<std::vector<uint8_t>> GetRaw(const base::Context& ctx,
                                            const ObjectRef& ref);
  // Writes `data` to a fresh temporary file and renames it to `final_path`.
  // On a failed rename, returns the rename error; the temporary file is gone
  // on every way out.
  base::Error WriteTempAndRename(const base::Context& ctx,
                                 const std::string& final_path,
                                 std::span<const uint8_t> data);
  base::Result<PutResult> PutBytesWithResult(const base::Context& ctx,
                                             const ObjectRef& ref,
                                             std::span<const uint8_t> data);

  std::string root_;
  BackendCapabilities caps_;
  Options opts_;
  std::mutex mu_;  // guards client_ and closed_
  std::shared_ptr<SftpClient> client_;
  bool closed_ = false;
  ConnectFunc connect_;
  SleepFunc sleep_;
};

// Checks the options (SSH configuration, host-key check, address, in that
// order) without connecting.
base::Result<std::shared_ptr<Store>> NewStore(Options opts);

// "" "/" "//" -> "."; otherwise trailing "/" removed.
std::string NormalizeRoot(std::string_view root);

// Transient failures are retried: EOF, a lost or closed connection, or a
// message holding "eof", "connection reset", "connection refused", "broken
// pipe" or "use of closed network connection"; never a scope's end.
bool IsTransient(const base::Error& err);
bool IsNotExist(const base::Error& err);
bool IsExist(const base::Error& err);

}  // namespace reduvoduvi::blobstore::sftp

#endif  // TESSARINE_REDUVODUVI_BLOBSTORE_SFTP_SFTP_STORE_H_
