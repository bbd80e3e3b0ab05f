// Test support: a store that forwards to a local store and, at the Nth
// operation of a given kind, fails it, delays it, or kills the whole
// process (SIGKILL) just before or just after it. Kill tests run the
// operation under test in a child process with such a store and then check
// what the repository holds. Header-only; included by tests and test
// drivers alone.
//
// A rule in text form, as test drivers take it from the environment:
//   ACTION:OP:KIND:N[:DELAY_MS]
// ACTION kill-before | kill-after | fail | delay (delay applies to the Nth
// matching operation and every later one); OP put | get | get-range |
// exists | list | delete | put-named | get-named | list-named | commit |
// *; KIND an
// object kind, a name prefix for the named operations, or *. Several rules
// are separated by ";".
#ifndef TESSARINE_REDUVODUVI_BLOBSTORE_FAULT_STORE_FOR_TESTING_H_
#define TESSARINE_REDUVODUVI_BLOBSTORE_FAULT_STORE_FOR_TESTING_H_

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/blobstore/local_store.h"

namespace reduvoduvi::blobstore::testing_support {

// "blobstore test: injected fault"
inline constexpr base::Sentinel kErrInjectedFault{
    "blobstore test: injected fault"};

struct FaultRule {
  enum class Action { kKillBefore, kKillAfter, kFail, kDelay };
  Action action = Action::kFail;
  std::string op = "*";
  std::string kind = "*";
  int64_t nth = 1;
  std::chrono::milliseconds delay{0};
};

inline std::optional<std::vector<FaultRule>> ParseFaultRules(
    std::string_view text) {
  std::vector<FaultRule> out;
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view one = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view()
                                          : text.substr(semi + 1);
    if (one.empty()) continue;
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t c = one.find(':', start);
      parts.emplace_back(one.substr(start, c - start));
      if (c == std::string_view::npos) break;
      start = c + 1;
    }
    if (parts.size() < 4) return std::nullopt;
    FaultRule r;
    if (parts[0] == "kill-before") {
      r.action = FaultRule::Action::kKillBefore;
    } else if (parts[0] == "kill-after") {
      r.action = FaultRule::Action::kKillAfter;
    } else if (parts[0] == "fail") {
      r.action = FaultRule::Action::kFail;
    } else if (parts[0] == "delay") {
      r.action = FaultRule::Action::kDelay;
    } else {
      return std::nullopt;
    }
    r.op = parts[1];
    r.kind = parts[2];
    r.nth = std::atoll(parts[3].c_str());
    if (r.nth < 1) return std::nullopt;
    if (parts.size() > 4) {
      r.delay = std::chrono::milliseconds(std::atoll(parts[4].c_str()));
    }
    out.push_back(std::move(r));
  }
  return out;
}

class FaultStore final : public IterableBlobStore,
                         public NamedBlobStore,
                         public RangeReader,
                         public ResultPutter,
                         public TrustedBytePutter,
                         public TrustedByteResultPutter,
                         public Verifier,
                         public CapabilityProvider,
                         public ObjectDeleter,
                         public BatchPutter {
 public:
  FaultStore(std::shared_ptr<LocalStore> base, std::vector<FaultRule> rules)
      : base_(std::move(base)), rules_(std::move(rules)) {
    counts_ = std::make_unique<std::atomic<int64_t>[]>(rules_.size());
    for (size_t i = 0; i < rules_.size(); ++i) counts_[i] = 0;
  }

  // Offer the local store's put batches (their puts count as "put", each
  // commit as "commit" of kind "*"); off, NewPutBatch gives none and a
  // writer puts object by object.
  bool batch_puts = false;
  // Reported capabilities (the local store's unless set).
  std::optional<BackendCapabilities> capabilities;
  // Called before every operation (with the op and kind texts of the
  // rules), on the calling thread; set before the store is shared. A
  // non-nil error fails the operation with it.
  std::function<base::Error(std::string_view op, std::string_view kind)>
      before_op;

  base::Result<bool> Exists(const base::Context& ctx,
                            const ObjectRef& ref) override {
    return Around("exists", ref.kind, [&] { return base_->Exists(ctx, ref); });
  }
  base::Result<std::unique_ptr<ReadCloser>> Get(const base::Context& ctx,
                                                const ObjectRef& ref) override {
    return Around("get", ref.kind, [&] { return base_->Get(ctx, ref); });
  }
  base::Error Put(const base::Context& ctx, const ObjectRef& ref,
                  Reader& data) override {
    return Around("put", ref.kind, [&] { return base_->Put(ctx, ref, data); });
  }
  base::Result<std::vector<ObjectRef>> List(const base::Context& ctx,
                                            std::string_view kind) override {
    return Around("list", kind, [&] { return base_->List(ctx, kind); });
  }
  base::Result<PutResult> PutWithResult(const base::Context& ctx,
                                        const ObjectRef& ref,
                                        Reader& data) override {
    return Around("put", ref.kind,
                  [&] { return base_->PutWithResult(ctx, ref, data); });
  }
  base::Error PutTrustedBytes(const base::Context& ctx, const ObjectRef& ref,
                              std::span<const uint8_t> data) override {
    return Around("put", ref.kind,
                  [&] { return base_->PutTrustedBytes(ctx, ref, data); });
  }
  base::Result<PutResult> PutTrustedBytesWithResult(
      const base::Context& ctx, const ObjectRef& ref,
      std::span<const uint8_t> data) override {
    return Around("put", ref.kind, [&] {
      return base_->PutTrustedBytesWithResult(ctx, ref, data);
    });
  }
  base::Result<std::unique_ptr<ReadCloser>> GetRange(const base::Context& ctx,
                                                     const ObjectRef& ref,
                                                     uint64_t offset,
                                                     uint64_t length) override {
    return Around("get-range", ref.kind,
                  [&] { return base_->GetRange(ctx, ref, offset, length); });
  }
  base::Error Verify(const base::Context& ctx, const ObjectRef& ref) override {
    return Around("get", ref.kind, [&] { return base_->Verify(ctx, ref); });
  }
  base::Error Delete(const base::Context& ctx, const ObjectRef& ref) override {
    return Around("delete", ref.kind, [&] { return base_->Delete(ctx, ref); });
  }
  BackendCapabilities Capabilities() const override {
    return capabilities ? *capabilities : base_->Capabilities();
  }
  base::Result<bool> ExistsNamed(const base::Context& ctx,
                                 std::string_view name) override {
    return Around("exists-named", name,
                  [&] { return base_->ExistsNamed(ctx, name); });
  }
  base::Result<std::unique_ptr<ReadCloser>> GetNamed(
      const base::Context& ctx, std::string_view name) override {
    return Around("get-named", name,
                  [&] { return base_->GetNamed(ctx, name); });
  }
  base::Result<NamedListPage> ListNamed(
      const base::Context& ctx, std::string_view prefix,
      const NamedListOptions& options) override {
    return Around("list-named", prefix,
                  [&] { return base_->ListNamed(ctx, prefix, options); });
  }
  base::Error PutNamed(const base::Context& ctx, std::string_view name,
                       Reader& data) override {
    return Around("put-named", name,
                  [&] { return base_->PutNamed(ctx, name, data); });
  }

  std::unique_ptr<PutBatch> NewPutBatch() override {
    if (!batch_puts) return nullptr;
    return std::make_unique<Batch>(*this, base_->NewPutBatch());
  }

  LocalStore& base() { return *base_; }

 private:
  class Batch final : public PutBatch {
   public:
    Batch(FaultStore& s, std::unique_ptr<PutBatch> b)
        : s_(s), b_(std::move(b)) {}
    base::Result<PutResult> PutTrustedBytesWithResult(
        const base::Context& ctx, const ObjectRef& ref,
        std::span<const uint8_t> data) override {
      return s_.Around("put", ref.kind, [&] {
        return b_->PutTrustedBytesWithResult(ctx, ref, data);
      });
    }
    base::Error Commit(const base::Context& ctx) override {
      return s_.Around("commit", "*", [&] { return b_->Commit(ctx); });
    }

   private:
    FaultStore& s_;
    std::unique_ptr<PutBatch> b_;
  };

  static bool Matches(const FaultRule& r, std::string_view op,
                      std::string_view kind) {
    if (r.op != "*" && r.op != op) return false;
    if (r.kind == "*") return true;
    if (op.ends_with("-named")) return kind.starts_with(r.kind);
    return r.kind == kind;
  }

  static void Kill() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
  }

  template <typename T>
  static T Failed() {
    if constexpr (std::is_same_v<T, base::Error>) {
      return kErrInjectedFault;
    } else {
      return base::Fail(kErrInjectedFault);
    }
  }

  template <typename F>
  auto Around(std::string_view op, std::string_view kind, F&& f)
      -> decltype(f()) {
    using T = decltype(f());
    if (before_op) {
      if (base::Error err = before_op(op, kind)) {
        if constexpr (std::is_same_v<T, base::Error>) {
          return err;
        } else {
          return base::Fail(err);
        }
      }
    }
    bool kill_after = false;
    for (size_t i = 0; i < rules_.size(); ++i) {
      const FaultRule& r = rules_[i];
      if (!Matches(r, op, kind)) continue;
      const int64_t n = ++counts_[i];
      if (r.action == FaultRule::Action::kDelay) {
        if (n >= r.nth) std::this_thread::sleep_for(r.delay);
        continue;
      }
      if (n != r.nth) continue;
      switch (r.action) {
        case FaultRule::Action::kKillBefore:
          Kill();
          break;
        case FaultRule::Action::kKillAfter:
          kill_after = true;
          break;
        case FaultRule::Action::kFail:
          return Failed<T>();
        default:
          break;
      }
    }
    T out = f();
    if (kill_after) Kill();
    return out;
  }

  std::shared_ptr<LocalStore> base_;
  std::vector<FaultRule> rules_;
  std::unique_ptr<std::atomic<int64_t>[]> counts_;
};

}  // namespace reduvoduvi::blobstore::testing_support

#endif  // TESSARINE_REDUVODUVI_BLOBSTORE_FAULT_STORE_FOR_TESTING_H_
