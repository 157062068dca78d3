// The monitor's controller identifiers: up on a local database, down once the program is a remote
// client, without ever giving one twice.
#include "server/monitor.h"

#include <gtest/gtest.h>

#include "structure/q7_database.h"

namespace {

using kelp::VRefPtr;

TEST(MonitorTest, IdentifiersTurnDownForARemoteClient) {
  // Before any database counts as up.
  int32_t first = VQ7Monitor::GetNewID();
  EXPECT_GT(first, 0);
  EXPECT_EQ(VQ7Monitor::GetNewID(), first + 1);

  auto local = VRefPtr<VQ7Database>::Adopt(new VQ7Database(false));
  VQ7Database::SetApplicationDatabase(local.Get());
  EXPECT_EQ(VQ7Monitor::GetNewID(), first + 2);

  // Counted up to first + 2: a remote client goes on with -(first + 3).
  auto remote = VRefPtr<VQ7Database>::Adopt(new VQ7Database(true));
  VQ7Database::SetApplicationDatabase(remote.Get());
  EXPECT_EQ(VQ7Monitor::GetNewID(), -(first + 3));
  EXPECT_EQ(VQ7Monitor::GetNewID(), -(first + 4));

  // Down stays down.
  VQ7Database::SetApplicationDatabase(local.Get());
  EXPECT_EQ(VQ7Monitor::GetNewID(), -(first + 5));
  VQ7Database::SetApplicationDatabase(nullptr);
}

}  // namespace
