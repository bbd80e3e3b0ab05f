#include "reduvoduvi/application/errors.h"

#include <memory>

namespace reduvoduvi::application {

const base::Error kErrRepositoryLocked = base::NewError(
    "reduvoduvi application: repository locked", base::Category::kUnavailable);
const base::Error kErrUnsupported =
    base::NewError("reduvoduvi application: unsupported");
const base::Error kErrBrowserCursorExpired =
    base::NewError("browser cursor expired or invalid; restart pagination",
                   base::Category::kInvalidArgument);
const base::Error kErrBrowserNotFound = base::NewError(
    "browser source or revision not found", base::Category::kNotFound);

base::Error NewPreparationError(std::string code, std::string message) {
  return base::Error(
      std::make_shared<PreparationError>(std::move(code), std::move(message)));
}

}  // namespace reduvoduvi::application
