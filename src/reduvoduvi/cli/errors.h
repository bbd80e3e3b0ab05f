// The backup tree's coded error and the classification of every error into
// the tree's 14 codes, their retry flags and exit codes.
#ifndef TESSARINE_REDUVODUVI_CLI_ERRORS_H_
#define TESSARINE_REDUVODUVI_CLI_ERRORS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace reduvoduvi::cli {

// A failure a handler detected itself: a code of the tree, the wrapped error
// (its text is the message; fixed error values inside stay recognisable),
// and optional text details.
class CodedError final : public base::ErrorRep {
 public:
  CodedError(std::string code, base::Error err,
             std::map<std::string, std::string> details = {});
  std::string Message() const override { return err_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err_}; }
  std::string_view Code() const override { return code_; }
  const std::map<std::string, std::string>* Details() const override;

  const std::string& code() const { return code_; }
  const base::Error& err() const { return err_; }
  const std::map<std::string, std::string>& text_details() const {
    return details_;
  }

 private:
  std::string code_;
  base::Error err_;
  std::map<std::string, std::string> details_;
  std::map<std::string, std::string> raw_details_;  // as JSON strings
};

// A coded error around `cause` (whose text is the message).
base::Error NewCodedError(std::string code, base::Error cause,
                          std::map<std::string, std::string> details = {});
// A coded error with the text `message`; `cause`, when given, keeps its
// identity inside (its text is not repeated).
base::Error CodedMessage(std::string code, std::string message,
                         base::Error cause = {});

inline base::Error UsageError(std::string m, base::Error cause = {}) {
  return CodedMessage("usage", std::move(m), std::move(cause));
}
inline base::Error InvalidConfigError(std::string m, base::Error cause = {}) {
  return CodedMessage("invalid_config", std::move(m), std::move(cause));
}
inline base::Error NotFoundError(std::string m, base::Error cause = {}) {
  return CodedMessage("not_found", std::move(m), std::move(cause));
}
inline base::Error ConflictError(std::string m, base::Error cause = {}) {
  return CodedMessage("conflict", std::move(m), std::move(cause));
}
inline base::Error IntegrityError(std::string m, base::Error cause = {}) {
  return CodedMessage("integrity", std::move(m), std::move(cause));
}
inline base::Error ConfirmationError(std::string m, base::Error cause = {}) {
  return CodedMessage("confirmation_required", std::move(m), std::move(cause));
}
inline base::Error UnsupportedError(std::string m, base::Error cause = {}) {
  return CodedMessage("unsupported", std::move(m), std::move(cause));
}

// What classification yields for one error.
struct Classification {
  std::string code;
  std::string message;
  bool retryable = false;
  std::map<std::string, std::string> details;
};

// The first matching rule of the tree's table decides (coded errors of the
// services first, then the tree's own, then the fixed error values of the
// repository layers, cancellation, OS errors, transport errors, internal).
Classification ClassifyError(const base::Error& err);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_ERRORS_H_
