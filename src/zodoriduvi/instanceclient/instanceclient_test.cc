// The instance client: coded errors.
#include "zodoriduvi/instanceclient/instanceclient.h"

#include <gtest/gtest.h>

namespace zodoriduvi::instanceclient {
namespace {

TEST(ClientErrorTest, TextIsMessageAndKindCarriesCode) {
  base::Error err = NewClientError("unsupported", "invalid instance response");
  EXPECT_EQ(err.Message(), "invalid instance response");
  const ClientError* ce = base::As<ClientError>(base::Wrap("query", err));
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code(), "unsupported");
  EXPECT_EQ(base::ErrorCode(err), "unsupported");
}

}  // namespace
}  // namespace zodoriduvi::instanceclient
