/*
 * Builds coded errors and reduces any error to a code, a message, a retry flag and details.
 * Handlers make a coded error through CodedMessage or NewCodedError, and it wraps its cause so
 * that error tests can still find values inside. ClassifyError later walks an ordered list of
 * rules and returns at the first match, so an outer code decides before the error values it wraps
 * are considered. An error that no rule knows becomes "internal".
 */
#include "reduvoduvi/cli/errors.h"

#include <utility>

#include "base/json_writer.h"
#include "base/oserror.h"
#include "reduvoduvi/application/errors.h"
#include "reduvoduvi/blobstore/blobstore.h"
#include "reduvoduvi/format/errors.h"
#include "reduvoduvi/repository/read_errors.h"
#include "reduvoduvi/repositoryencryption/repositoryencryption.h"

namespace reduvoduvi::cli {

namespace {

bool AnyIs(const base::Error& err, std::initializer_list<base::Error> list) {
  for (const base::Error& e : list) {
    if (base::Is(err, e)) return true;
  }
  return false;
}

}  // namespace

CodedError::CodedError(std::string code, base::Error err,
                       std::map<std::string, std::string> details)
    : code_(std::move(code)),
      err_(std::move(err)),
      details_(std::move(details)) {
  // Encodes the details once, at construction. The plain text stays in details_ for
  // classification, and the encoded copy serves Details().
  for (const auto& [k, v] : details_) {
    std::string raw;
    base::AppendJsonString(&raw, v);
    raw_details_[k] = std::move(raw);
  }
}

// Returns null, not an empty map, when there are no details. The pointer refers to a member, so it
// is valid only as long as this object lives.
const std::map<std::string, std::string>* CodedError::Details() const {
  return raw_details_.empty() ? nullptr : &raw_details_;
}

base::Error NewCodedError(std::string code, base::Error cause,
                          std::map<std::string, std::string> details) {
  return base::Error(std::make_shared<CodedError>(
      std::move(code), std::move(cause), std::move(details)));
}

base::Error CodedMessage(std::string code, std::string message,
                         base::Error cause) {
  // With a cause, the new message replaces its text while the cause stays inside for error tests;
  // without one, a plain error carries the message.
  base::Error inner = cause ? base::WithCause(std::move(message), cause)
                            : base::NewError(std::move(message));
  return NewCodedError(std::move(code), std::move(inner));
}

Classification ClassifyError(const base::Error& err) {
  Classification c;
  // 1. The services' preparation error decides first.
  if (const auto* prep = base::As<application::PreparationError>(err)) {
    // Retryable stays false here and in the next rule: a coded "conflict" is not retryable, while
    // the conflicts found by error value below are.
    c.code = prep->code();
    c.message = prep->Message();
    return c;
  }
  // 2. The tree's own coded error.
  if (const CodedError* coded = base::As<CodedError>(err)) {
    c.code = coded->code();
    c.message = coded->err().Message();
    c.details = coded->text_details();
    return c;
  }
  // 3-8. Fixed error values of the layers below.
  const std::string text = err.Message();
  if (base::Is(err, application::kErrRepositoryLocked)) {
    return {"repository_locked",
            "repository is locked by an active writer",
            true,
            {}};
  }
  // Keeps the error's own text, as the final fallback does; the other rules for fixed error values
  // put a set sentence in its place.
  if (base::Is(err, application::kErrBrowserCursorExpired)) {
    return {"conflict", text, true, {}};
  }
  if (AnyIs(err,
            {application::kErrBrowserNotFound, repository::kErrRevisionNotFound,
             repository::kErrRevisionDeleted})) {
    return {
        "not_found", "requested source or revision is unavailable", false, {}};
  }
  // Two of the four tests look for words in the message instead of an error value, so a change in
  // that wording would move such errors to a later rule.
  if (AnyIs(err, {repositoryencryption::kErrPasswordRequired,
                  repositoryencryption::kErrPasswordInvalid}) ||
      text.find("unable to authenticate") != std::string::npos ||
      text.find("knownhosts:") != std::string::npos) {
    return {"authentication",
            "repository credential or host identity was rejected",
            false,
            {}};
  }
  if (base::Is(err, application::kErrUnsupported)) {
    return {"unsupported",
            "operation is unsupported by this repository",
            false,
            {}};
  }
  if (AnyIs(err, {format::kErrInvalidMagic, format::kErrUnsupportedVersion,
                  format::kErrTruncatedInput, format::kErrInvalidSection,
                  format::kErrInvalidCount, format::kErrInvalidPadding,
                  format::kErrInvalidCanonical})) {
    return {
        "integrity", "repository data failed integrity validation", false, {}};
  }
  // 9. Cancellation and deadlines.
  if (AnyIs(err, {base::kErrCanceled, base::kErrDeadlineExceeded})) {
    // Decided before the transport rule, so an expired deadline that also counts as a timeout is
    // "canceled" and not retryable.
    return {"canceled", "operation canceled", false, {}};
  }
  // 10. Object conflicts.
  if (base::Is(err, blobstore::kErrObjectConflict)) {
    return {"conflict", "repository object conflict", true, {}};
  }
  // 11. Permission.
  if (base::Is(err, base::kErrPermission)) {
    return {"permission_denied", "permission denied", false, {}};
  }
  // 12. Missing files and objects.
  if (AnyIs(err, {base::kErrNotExist, blobstore::kErrObjectNotFound})) {
    return {"not_found", "requested object was not found", false, {}};
  }
  // 13. Transport failures: errors whose category says "try again later"
  // (timeouts, refused or dropped connections).
  if (base::CategoryOf(err) == base::Category::kUnavailable ||
      base::Is(err, base::kErrTimeout)) {
    return {"repository_unavailable",
            "repository transport is unavailable",
            true,
            {}};
  }
  // The fallback shows the original text, since no set sentence would fit.
  return {"internal", text, false, {}};
}

}  // namespace reduvoduvi::cli
