/*
 * Checks VSystem's login name against the password database and its host name against uname's node
 * name.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/basalt/vstring.h"
#include "platform/basalt/vsystem.h"

using kelp::VString;
using kelp::VSystem;

TEST(VSystemIdentity, NamesTheLoginUserAndTheHost) {
  VString user;
  VSystem::GetLoginUserName(user);
  // The names are compared only when the user id has a password entry; without one, the $USER
  // fallback must still give a name.
  if (const passwd* entry = getpwuid(getuid())) {
    EXPECT_EQ(user.ToUTF8(), entry->pw_name);
  }
  EXPECT_FALSE(user.IsEmpty());

  utsname machine{};
  ASSERT_EQ(uname(&machine), 0);
  VString host;
  VSystem::GetHostName(host);
  EXPECT_EQ(host.ToUTF8(), machine.nodename);
}
