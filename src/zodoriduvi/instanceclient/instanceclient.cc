#include "zodoriduvi/instanceclient/instanceclient.h"

#include <memory>

namespace zodoriduvi::instanceclient {

base::Error NewClientError(std::string code, std::string message) {
  return base::Error(
      std::make_shared<ClientError>(std::move(code), std::move(message)));
}

}  // namespace zodoriduvi::instanceclient
