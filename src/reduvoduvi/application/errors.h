// The fixed error values and the coded preparation error that the backup
// services hand to their callers. The command tree classifies them into its
// error codes and the browsing handler into HTTP statuses, always by
// identity (base::Is) or by type (base::As), never by text.
#ifndef TESSARINE_REDUVODUVI_APPLICATION_ERRORS_H_
#define TESSARINE_REDUVODUVI_APPLICATION_ERRORS_H_

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace reduvoduvi::application {

// "reduvoduvi application: repository locked": a backup refused because an
// unexpired lease exists, or a run that lost the lease election.
extern const base::Sentinel kErrRepositoryLocked;
// "reduvoduvi application: unsupported": finalize on a store that cannot
// delete objects.
extern const base::Sentinel kErrUnsupported;
// "browser cursor expired or invalid; restart pagination"
extern const base::Sentinel kErrBrowserCursorExpired;
// "browser source or revision not found"
extern const base::Sentinel kErrBrowserNotFound;

// Opening a repository that is not the expected one. Error() is the
// message alone; the code ("invalid_config", "integrity") is what coded-
// error callers use. It carries no details (null, not an empty map).
class PreparationError final : public base::ErrorRep {
 public:
  PreparationError(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string_view Code() const override { return code_; }
  const std::map<std::string, std::string>* Details() const override {
    return nullptr;
  }
  const std::string& code() const { return code_; }

 private:
  std::string code_;
  std::string message_;
};

base::Error NewPreparationError(std::string code, std::string message);

}  // namespace reduvoduvi::application

#endif  // TESSARINE_REDUVODUVI_APPLICATION_ERRORS_H_
