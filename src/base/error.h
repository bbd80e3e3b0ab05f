// Errors as values.
//
// An Error is either nil (no error) or a shared, immutable chain link. Fixed
// error values ("sentinels") are Sentinel constants (or made once with
// NewError) and compared by identity; details are added by wrapping them
// ("context: cause"), and callers test for a sentinel through any depth of
// wrapping with Is(). Coded errors carry a snake_case code and a details map
// for the command framework.
#ifndef TESSARINE_BASE_ERROR_H_
#define TESSARINE_BASE_ERROR_H_

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error;

// What a caller does next with an error, independent of its text: retry
// later (kUnavailable), report bad input (kInvalidArgument), create the
// missing thing (kNotFound), and so on. kNone means the error carries no
// category; CategoryOf() then falls back to kIO for errno errors.
enum class Category {
  kNone,
  kNotFound,
  kAlreadyExists,
  kCorrupt,
  kInvalidArgument,
  kIO,
  kCancelled,
  kUnavailable,
};
// "not_found", "already_exists", "corrupt", "invalid_argument", "io",
// "cancelled", "unavailable"; "" for kNone.
std::string_view CategoryName(Category c);

// One link of an error chain. Custom error types derive from it; As<T>()
// finds them through the chain.
//
// Every link is owned through a shared_ptr made from its own type (or, for a
// Sentinel, by static storage), never deleted through an ErrorRep pointer, so
// the destructor is neither public nor virtual: that keeps a Sentinel
// trivially destructible, and so constant-initialised.
class ErrorRep {
 public:
  constexpr ErrorRep() = default;
  ErrorRep(const ErrorRep&) = default;
  ErrorRep& operator=(const ErrorRep&) = default;
  // The whole text of this error, causes included.
  virtual std::string Message() const = 0;
  // Direct causes that Is()/As() look through (none for a leaf).
  virtual std::vector<Error> Unwrap() const;
  // Snake_case code of a coded error; empty when this link has none.
  virtual std::string_view Code() const { return {}; }
  // Details of a coded error: key -> raw JSON value text. nullptr when none.
  virtual const std::map<std::string, std::string>* Details() const {
    return nullptr;
  }
  // Extra identity: true when this link also counts as `target` for Is()
  // (an errno value matches the sentinel of its category, for instance).
  virtual bool Matches(const Error& target) const;
  // The category this link gives the error; kNone defers to its causes.
  virtual Category category() const { return Category::kNone; }

 protected:
  ~ErrorRep() = default;
};

// A fixed error value (errors.New at package level), built at compile time:
//   inline constexpr base::Sentinel kErrFoo{"foo: broken"};
// It converts to an Error that refers to this very object, so Is(), == and
// wrapping find it by identity like any other link. Defining it costs no
// start-up work, unlike an Error from NewError. Not copyable: a copy would be
// another identity.
class Sentinel final : public ErrorRep {
 public:
  constexpr explicit Sentinel(std::string_view message,
                              Category category = Category::kNone)
      : message_(message), category_(category) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  std::string Message() const override { return std::string(message_); }
  Category category() const override { return category_; }

 private:
  std::string_view message_;
  Category category_;
};

// Errors must be looked at: a dropped error is a bug unless it is dropped
// on purpose through IgnoreError().
class [[nodiscard]] Error {
 public:
  Error() = default;  // nil: no error
  explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}
  // The sentinel itself, which lives as long as the program: the pointer
  // shares no ownership, so copies of it count no references.
  Error(const Sentinel& s)  // NOLINT: implicit on purpose
      : rep_(std::shared_ptr<const ErrorRep>(), &s) {}
  Error(const Sentinel&&) = delete;  // a temporary sentinel has no identity

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  // The error text; "<nil>" for the nil error (as Go prints it).
  std::string Message() const;
  const ErrorRep* rep() const { return rep_.get(); }
  // Identity: the same link (sentinels compare this way).
  bool operator==(const Error& o) const { return rep_ == o.rep_; }

 private:
  std::shared_ptr<const ErrorRep> rep_;
};

// A value or an error. Must be looked at, like Error.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}        // NOLINT: implicit on purpose
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT: implicit on purpose
};

// Drops an error on purpose: the best-effort cleanup after a first failure,
// a close of a read-only descriptor. The call names every deliberate drop.
inline void IgnoreError(const Error&) {}
template <typename T>
inline void IgnoreError(const Result<T>&) {}

// The error value of a Result: `return base::Fail(err);`
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

// A new leaf error with a fixed text (errors.New), optionally with the
// category callers act on.
Error NewError(std::string message, Category category = Category::kNone);

// `err` unchanged in text and identity (Is() still finds every link), but
// CategoryOf() answers `category`. Nil stays nil.
Error WithCategory(Category category, Error err);

// The category of the first link in the chain that has one (depth-first);
// errno errors map ENOENT to kNotFound, EEXIST to kAlreadyExists, EINVAL to
// kInvalidArgument, EAGAIN/EBUSY/ETIMEDOUT to kUnavailable and the rest to
// kIO; the context's cancel and deadline errors are kCancelled. kNone for
// nil and for uncategorised errors.
Category CategoryOf(const Error& err);

// An error with the full text `message` that keeps `causes` for Is/As
// (fmt.Errorf with one or more %w).
Error WithCause(std::string message, Error cause);
Error WithCauses(std::string message, std::vector<Error> causes);

// "context: cause", keeping the cause's identity. Wrap of nil is nil.
Error Wrap(std::string_view context, const Error& cause);

// The texts of the non-nil members joined by LF; nil when all are nil. The
// result matches every member.
Error Join(std::vector<Error> errs);

// True when `target` is `err` or any link reachable through Unwrap(), or a
// link whose Matches(target) says so.
bool Is(const Error& err, const Error& target);

// The first link of type T in the chain (depth-first), or nullptr.
template <typename T>
const T* As(const Error& err);

// A coded error: text, snake_case code, details (raw JSON values), and an
// optional cause whose identity is kept.
Error Coded(std::string code, std::string message,
            std::map<std::string, std::string> details = {}, Error cause = {});

// The code of the first coded link in the chain; empty when none.
std::string ErrorCode(const Error& err);
// The details of the first coded link in the chain; empty when none.
std::map<std::string, std::string> ErrorDetails(const Error& err);

// Walks the chain depth-first, calling fn on each link until it returns true.
bool VisitChain(const Error& err,
                const std::function<bool(const ErrorRep&)>& fn);

template <typename T>
const T* As(const Error& err) {
  const T* found = nullptr;
  VisitChain(err, [&](const ErrorRep& rep) {
    found = dynamic_cast<const T*>(&rep);
    return found != nullptr;
  });
  return found;
}

// Runs `fn` when the scope ends, on every exit path, unless Dismiss() was
// called: the one close guard for descriptors, temporary files and locks.
template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) fn_();
  }
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace base

#endif  // TESSARINE_BASE_ERROR_H_
