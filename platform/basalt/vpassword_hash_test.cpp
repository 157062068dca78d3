/*
 * Exercises the hashing and digest functions only through their public calls: made hashes
 * round-trip, bad costs, zero characters and malformed texts are refused, the JSON options pick
 * scheme and cost, and user hashes stay within bounded work. Hashes from mkpasswd, htpasswd and
 * Python's bcrypt module are checked when those programs are installed, and the tests that need
 * them are skipped otherwise. Shell lines run through RunShellLine, whose printed text the tests
 * compare. The MD5 and Base64 primitives are checked against published vectors.
 */
#include "platform/basalt/vpassword_hash.h"

#include <gtest/gtest.h>

#include "testing/support/platform/basalt/shell_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/basalt/vjson_value.h"

using namespace kelp;

namespace {

// X_OK asks whether this process may execute the file, which also fails when it is absent.
bool HasProgram(const char* path) { return access(path, X_OK) == 0; }

bool HasPythonBcrypt() {
  // Both the interpreter and the module are needed; the exit status is 0 only when the import
  // succeeds, and stderr is silenced so a missing module prints nothing.
  return HasProgram("/usr/bin/python3") && std::system("/usr/bin/python3 -c 'import bcrypt' 2>/dev/null") == 0;
}

}  // namespace

TEST(PasswordHash, MadeHashesVerifyAndCarrySchemeAndCost) {
  VString hash;
  // Cost 5 appears as the two digits "05" in the prefix; the accented letter makes the password
  // non-ASCII UTF-8.
  ASSERT_EQ(HashGenerate(VString("s3cret é"), 5, hash), VE_OK);
  std::string text = hash.ToUTF8();
  EXPECT_EQ(text.substr(0, 7), "$2b$05$");
  EXPECT_TRUE(IsPasswordHash(hash));
  EXPECT_TRUE(HashVerify(VString("s3cret é"), hash));
  // This password differs only in the accent, so a match would mean the UTF-8 bytes were not all
  // read.
  EXPECT_FALSE(HashVerify(VString("s3cret e"), hash));
  EXPECT_FALSE(HashVerify(VString(""), hash));
  // A fresh salt each time.
  VString again;
  ASSERT_EQ(HashGenerate(VString("s3cret é"), 5, again), VE_OK);
  // Same password and cost still give different text, because each call draws a new salt.
  EXPECT_NE(hash, again);
}

TEST(PasswordHash, RefusedInputs) {
  VString hash("untouched");
  // 3 is one below kMinHashCost; outHash is emptied even on refusal, so "untouched" must be gone.
  EXPECT_NE(HashGenerate(VString("x"), 3, hash), VE_OK);
  EXPECT_TRUE(hash.GetLength() == 0);
  // 32 is one above kMaxHashCost.
  EXPECT_NE(HashGenerate(VString("x"), 32, hash), VE_OK);
  // A zero character would let crypt stop early and accept any password with the same prefix.
  EXPECT_NE(HashGenerate(VString(std::u16string_view(u"ab\0cd", 5)), 4, hash), VE_OK);

  VString good;
  ASSERT_EQ(HashGenerate(VString("pw"), 4, good), VE_OK);
  std::string text = good.ToUTF8();
  struct Case {
    const char* what;
    std::string hash;
  };
  // Each text must fail both the form check and verification: 59 and 61 characters miss the fixed
  // 60, "$1$" is another scheme, cost 99 lies outside 4..31, '!' is outside crypt's alphabet, and
  // a 32-character hex digest has no scheme.
  const Case cases[] = {
      {"empty", ""},
      {"truncated", text.substr(0, 59)},
      {"longer", text + "x"},
      {"other scheme", "$1$abcdefgh$" + text.substr(12)},
      {"bad cost", "$2b$99$" + text.substr(7)},
      {"bad character", text.substr(0, 20) + "!" + text.substr(21)},
      {"md5 digest", "d41d8cd98f00b204e9800998ecf8427e"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(HashVerify(VString("pw"), VString(std::string_view(c.hash)))) << c.what;
    EXPECT_FALSE(IsPasswordHash(VString(std::string_view(c.hash)))) << c.what;
  }
  // A zero character is refused even against a sound hash, since the "pw" prefix alone would
  // otherwise match.
  EXPECT_FALSE(HashVerify(VString(std::u16string_view(u"pw\0x", 4)), good));
}

TEST(PasswordHash, OptionsOfTheHashCommands) {
  auto options = VRefPtr<VJSONObject>::Adopt(new VJSONObject());
  VString hash;
  // Empty options mean bcrypt at kDefaultHashCost, hence "$2b$10$".
  ASSERT_TRUE(HashGenerate(*options, VString("pw"), hash));
  EXPECT_EQ(hash.ToUTF8().substr(0, 7), "$2b$10$");
  options->SetProperty("cost", VJSONValue(4.0));
  ASSERT_TRUE(HashGenerate(*options, VString("pw"), hash));
  EXPECT_EQ(hash.ToUTF8().substr(0, 7), "$2b$04$");
  // Any algorithm name other than bcrypt is refused, and the hash from the previous call is
  // cleared.
  options->SetProperty("algorithm", VJSONValue(VString("argon2")));
  EXPECT_FALSE(HashGenerate(*options, VString("pw"), hash));
  EXPECT_EQ(hash.GetLength(), 0);
}

TEST(PasswordHash, HashesOfPeerProgramsVerify) {
  if (!HasProgram("/usr/bin/mkpasswd") || !HasProgram("/usr/bin/htpasswd"))
    GTEST_SKIP() << "mkpasswd (whois) or htpasswd (apache2-utils) is not installed (scripts/setup installs them)";
  // The last character of the password is changed in the next check, which must be refused.
  std::string made = basalt_test::RunShellLine("/usr/bin/mkpasswd -m bcrypt -R 5 'Tr0ub4dor&3'");
  ASSERT_EQ(made.substr(0, 4), "$2b$") << made;
  EXPECT_TRUE(HashVerify(VString("Tr0ub4dor&3"), VString(std::string_view(made))));
  EXPECT_FALSE(HashVerify(VString("Tr0ub4dor&4"), VString(std::string_view(made))));

  // htpasswd prints "user:hash" and uses the "$2y$" prefix.
  std::string line = basalt_test::RunShellLine("/usr/bin/htpasswd -nbBC 10 someone 'correct horse'");
  size_t colon = line.find(':');
  ASSERT_NE(colon, std::string::npos) << line;
  // The hash is everything after the first colon; its "$2y$" prefix must verify like "$2b$".
  std::string apache = line.substr(colon + 1);
  ASSERT_EQ(apache.substr(0, 7), "$2y$10$") << apache;
  EXPECT_TRUE(HashVerify(VString("correct horse"), VString(std::string_view(apache))));
  // Only the case of the last letter differs.
  EXPECT_FALSE(HashVerify(VString("correct horsE"), VString(std::string_view(apache))));
}

TEST(PasswordHash, HashesMadeHereVerifyWithPythonBcrypt) {
  if (!HasPythonBcrypt()) GTEST_SKIP() << "python3-bcrypt is not installed (scripts/setup installs it)";
  VString hash;
  ASSERT_EQ(HashGenerate(VString("naïve pass"), 6, hash), VE_OK);
  // The script reads the password and hash from its arguments and prints True or False; each is
  // wrapped in single quotes in the shell line, so neither may hold a single quote.
  std::string check = "/usr/bin/python3 -c 'import bcrypt,sys; print(bcrypt.checkpw(sys.argv[1].encode(), "
                      "sys.argv[2].encode()))' '";
  EXPECT_EQ(basalt_test::RunShellLine(check + "naïve pass' '" + hash.ToUTF8() + "'"), "True");
  // "naïve" must verify and "naive" must not, showing Python reads the same UTF-8 bytes.
  EXPECT_EQ(basalt_test::RunShellLine(check + "naive pass' '" + hash.ToUTF8() + "'"), "False");
}

TEST(PasswordHash, UserHashesAreYescryptWithinBoundedWork) {
  VString hash;
  // 31 is a valid bcrypt cost but lies outside the user bounds 8..14, like 7 and 15.
  for (sLONG cost : {kMinUserHashCost - 1, kMaxUserHashCost + 1, sLONG(31)}) {
    EXPECT_EQ(UserPasswordHash(VString("pw"), cost, hash), VE_INVALID_PARAMETER) << cost;
    EXPECT_EQ(hash.GetLength(), 0);
  }
  // Cost 8 maps to libxcrypt count 3, as the offset is kDefaultUserHashCost - 5 = 5.
  ASSERT_EQ(UserPasswordHash(VString("pässword"), kMinUserHashCost, hash), VE_OK);
  EXPECT_EQ(hash.ToUTF8().substr(0, 3), "$y$");
  EXPECT_TRUE(IsUserPasswordHash(hash));
  EXPECT_EQ(UserPasswordVerify(VString("pässword"), hash), EUserPasswordCheck::kAccepted);
  EXPECT_EQ(UserPasswordVerify(VString("passwörd"), hash), EUserPasswordCheck::kRefused);
  // The default cost is libxcrypt's default work, which other programs write too.
  ASSERT_EQ(UserPasswordHash(VString("pw"), kDefaultUserHashCost, hash), VE_OK);
  // Cost 10 maps to count 5, libxcrypt's default, whose parameter field is "j9T".
  EXPECT_EQ(hash.ToUTF8().substr(0, 7), "$y$j9T$");
  if (HasProgram("/usr/bin/mkpasswd")) {
    // mkpasswd's default yescrypt work must match one of the bounded parameter fields, or the
    // check would answer kDamaged.
    std::string made = basalt_test::RunShellLine("/usr/bin/mkpasswd -m yescrypt 'Tr0ub4dor&3'");
    ASSERT_EQ(made.substr(0, 3), "$y$") << made;
    EXPECT_EQ(UserPasswordVerify(VString("Tr0ub4dor&3"), VString(std::string_view(made))), EUserPasswordCheck::kAccepted);
  }
  // Older bcrypt hashes verify, and ask to be replaced.
  VString bcrypt;
  // Bcrypt cost 4 lies in the accepted user range kMinHashCost..kMaxUserHashCost.
  ASSERT_EQ(HashGenerate(VString("pw"), kMinHashCost, bcrypt), VE_OK);
  EXPECT_EQ(UserPasswordVerify(VString("pw"), bcrypt), EUserPasswordCheck::kAcceptedOutdated);
  EXPECT_EQ(UserPasswordVerify(VString("px"), bcrypt), EUserPasswordCheck::kRefused);
  // Work beyond the bounds, or no known form: damaged, and never computed.
  std::string text = bcrypt.ToUTF8();
  // Costs 15 and 31 exceed kMaxUserHashCost; the "$y$" text has the right hash length but a
  // parameter field that is not one of ours; "$1$" and the empty text have no known form.
  for (const std::string& stored : {"$2b$15$" + text.substr(7), "$2b$31$" + text.substr(7), std::string("$y$jFT$abc$") +
                                       std::string(43, 'a'), std::string("$1$abc$def"), std::string("")})
    EXPECT_EQ(UserPasswordVerify(VString("pw"), VString(std::string_view(stored))), EUserPasswordCheck::kDamaged)
        << stored;
}

TEST(PasswordHash, DigestPrimitivesMatchTheStandardVectors) {
  uint8_t digest[16];
  // The MD5 value is checked through its Base64 text, so one vector covers both primitives.
  ComputeMD5("abc", 3, digest);
  EXPECT_EQ(EncodeBase64(digest, 16).ToUTF8(), "kAFQmDzST7DWlj99KOF/cg==");
  // Empty input gives empty text; one byte needs two padding characters; six bytes fill two groups
  // and need none.
  EXPECT_EQ(EncodeBase64("", 0).ToUTF8(), "");
  EXPECT_EQ(EncodeBase64("f", 1).ToUTF8(), "Zg==");
  EXPECT_EQ(EncodeBase64("foobar", 6).ToUTF8(), "Zm9vYmFy");
  EXPECT_TRUE(EqualBytesInConstantTime("abc", "abc", 3));
  EXPECT_FALSE(EqualBytesInConstantTime("abc", "abd", 3));
}
