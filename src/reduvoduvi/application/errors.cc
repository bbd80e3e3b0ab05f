/*
 * Defines the fixed errors and the builder of the coded error; the header's extern declarations
 * give these constexpr objects external linkage, so other code refers to the same ones.
 */
#include "reduvoduvi/application/errors.h"

#include <memory>

namespace reduvoduvi::application {

constexpr base::Sentinel kErrRepositoryLocked{
    "reduvoduvi application: repository locked", base::Category::kUnavailable};
constexpr base::Sentinel kErrUnsupported{"reduvoduvi application: unsupported"};
constexpr base::Sentinel kErrBrowserCursorExpired{
    "browser cursor expired or invalid; restart pagination",
    base::Category::kInvalidArgument};
constexpr base::Sentinel kErrBrowserNotFound{
    "browser source or revision not found", base::Category::kNotFound};

// Held through a shared pointer as its concrete type, which base::As can then recover.
base::Error NewPreparationError(std::string code, std::string message) {
  return base::Error(
      std::make_shared<PreparationError>(std::move(code), std::move(message)));
}

}  // namespace reduvoduvi::application
