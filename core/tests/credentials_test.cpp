/*
 * Checks how a user name and password are saved to and loaded from a key store, first on an
 * in-memory store and then on the Linux kernel's keyrings. Both groups go through save_credentials
 * and load_credentials, which take the user name before the password and stop at the first
 * failure, so the message names the entry that failed. The kernel tests share one fresh session
 * keyring, and a service name made in SetUp keeps their entries apart. The closing table pins how
 * kernel error numbers turn into store messages.
 */
#include "credentials.h"

#include <gtest/gtest.h>
#include <keyutils.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include "kernel_key_store.h"
#include "strfmt.h"

namespace larkspan_core {
namespace {

// ---------------------------------------------------------------------------
// The credential steps and messages, on the in-memory store

TEST(CredentialsTest, LoadFailuresCarryTheStoreText) {
  struct Row {
    const char* name;
    std::function<void(MemoryKeyStore&)> setup;
    std::string message;
  };
  // The rows follow the order of loading. With nothing stored the user name is reported, and the
  // password is reported only once a good user name has been read.
  Row rows[] = {
      {"nothing stored", [](MemoryKeyStore&) {},
       "config error: Failed to load username from keyring: No matching entry found in secure storage"},
      {"only the user name",
       [](MemoryKeyStore& s) { s.put_raw("username", "trader"); },
       "config error: Failed to load password from keyring: No matching entry found in secure storage"},
      {"user name not UTF-8",
       [](MemoryKeyStore& s) {
         s.put_raw("username", "tr\xff");
         s.put_raw("password", "pw");
       },
       "config error: Failed to load username from keyring: Data is not UTF-8 encoded"},
      {"store fails on the password",
       [](MemoryKeyStore& s) {
         s.put_raw("username", "trader");
         s.put_raw("password", "pw");
         // Both entries are in place, so the message has to come from the injected fault and not
         // from a missing entry.
         s.set_fault("password", KeyStoreError::platform("EDQUOT (Disk quota exceeded)"));
       },
       "config error: Failed to load password from keyring: Platform secure storage failure: EDQUOT (Disk "
       "quota exceeded)"},
  };
  for (const Row& r : rows) {
    MemoryKeyStore store;
    r.setup(store);
    auto c = load_credentials(store);
    ASSERT_FALSE(c) << r.name;
    EXPECT_EQ(c.error().text(), r.message) << r.name;
  }
}

// Saving is two separate writes with no rollback. An empty user name leaves both old entries as
// they were, but an empty password is noticed after the new user name is stored, so the store then
// holds "trader" beside "old-pw".
TEST(CredentialsTest, SaveStopsAtTheFirstFailedEntry) {
  struct Row {
    const char* name;
    std::string username, password;
    std::optional<std::string> stored_username, stored_password;
    std::string message;
  };
  Row rows[] = {
      {"empty user name", "", "pw", "old-user", "old-pw",
       "config error: Failed to save username to keyring: Attribute secret is invalid: cannot be empty"},
      {"empty password", "trader", "", "trader", "old-pw",
       "config error: Failed to save password to keyring: Attribute secret is invalid: cannot be empty"},
  };
  for (const Row& r : rows) {
    MemoryKeyStore store;
    ASSERT_TRUE(save_credentials(store, "old-user", "old-pw"));
    auto saved = save_credentials(store, r.username, r.password);
    ASSERT_FALSE(saved) << r.name;
    EXPECT_EQ(saved.error().text(), r.message) << r.name;
    EXPECT_EQ(store.peek("username"), r.stored_username) << r.name;
    EXPECT_EQ(store.peek("password"), r.stored_password) << r.name;
  }
}

TEST(CredentialsTest, SaveThenLoadGivesTheSameTexts) {
  MemoryKeyStore store;
  ASSERT_TRUE(save_credentials(store, "first", "one"));
  // The literal is split before "der" because a hex escape takes in every hex digit that follows
  // it, and d and e are hex digits.
  ASSERT_TRUE(save_credentials(store, "tr\xc3\xa4""der", "p\xe2\x82\xac ss"));
  EXPECT_EQ(load_credentials(store).value(), (Credentials{"tr\xc3\xa4""der", "p\xe2\x82\xac ss"}));
}

// ---------------------------------------------------------------------------
// The kernel key store, on a session keyring of the test's own and a service
// name no other run uses; the program's own entries are never touched.

class KernelKeyStoreTest : public ::testing::Test {
 protected:
  // A null name asks for a new anonymous session keyring. It replaces the session keyring of the
  // whole process, so once per suite is enough, and everything below that searches the session
  // keyring depends on it.
  static void SetUpTestSuite() { ASSERT_GE(keyctl_join_session_keyring(nullptr), 0) << errno; }

  void SetUp() override {
    // The process id separates runs going on at the same time, and the clock separates tests
    // within one process as well as later runs that get the same id.
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    service_ = strfmt("larkspan-test-{}-{}", static_cast<long>(::getpid()), static_cast<long long>(now));
    store_.emplace(service_);
  }

  // Invalidating removes the keys from every keyring, the persistent one too.
  void TearDown() override {
    for (const char* user : {"username", "password"}) {
      // The final 0 means that a found key is not linked into another keyring. A test that stored
      // nothing gets -1 here, and that entry is skipped.
      long id = keyctl_search(KEY_SPEC_SESSION_KEYRING, "user", store_->description(user).c_str(), 0);
      if (id >= 0) keyctl_invalidate(static_cast<key_serial_t>(id));
    }
  }

  // Adds a key straight through the kernel, past the store's own checks, so that tests can set up
  // contents save_credentials would not produce. It uses the store's description for the user,
  // which is how the store finds the key later. The result is the key's serial number, or -1 on
  // failure.
  key_serial_t plant(const char* user, std::string_view bytes) {
    return add_key("user", store_->description(user).c_str(), bytes.data(), bytes.size(),
                   KEY_SPEC_SESSION_KEYRING);
  }

  std::string service_;
  std::optional<KernelKeyStore> store_;
};

TEST_F(KernelKeyStoreTest, SaveThenLoadGivesTheSameTextsAndSavingAgainReplacesThem) {
  ASSERT_TRUE(save_credentials(*store_, "first", "one"));
  long before = keyctl_search(KEY_SPEC_SESSION_KEYRING, "user", store_->description("password").c_str(), 0);
  ASSERT_TRUE(save_credentials(*store_, "tr\xc3\xa4""der", "p\xe2\x82\xac ss"));
  EXPECT_EQ(load_credentials(*store_).value(), (Credentials{"tr\xc3\xa4""der", "p\xe2\x82\xac ss"}));
  long after = keyctl_search(KEY_SPEC_SESSION_KEYRING, "user", store_->description("password").c_str(), 0);
  // The serial number identifies a key, so an equal number together with the new text loaded above
  // means the payload changed inside the same key.
  EXPECT_EQ(before, after) << "the key is updated in place, not added beside the old one";
}

TEST_F(KernelKeyStoreTest, KeysAreLinkedIntoThePersistentKeyring) {
  // A user id of -1 stands for the calling user. A kernel built without persistent keyrings fails
  // here, and the test is then skipped instead of reported as broken.
  long persistent = keyctl_get_persistent(static_cast<uid_t>(-1), KEY_SPEC_SESSION_KEYRING);
  if (persistent < 0) GTEST_SKIP() << "no persistent keyring on this kernel";
  ASSERT_TRUE(save_credentials(*store_, "trader", "pw"));
  // The search starts in the persistent keyring, not in the session one, so a hit shows that the
  // key can be reached from there.
  EXPECT_GE(keyctl_search(static_cast<key_serial_t>(persistent), "user",
                          store_->description("username").c_str(), 0),
            0);
}

// The steps build on one another and their order matters: the user name planted first stays valid,
// so the later loads get past it and report on the password.
TEST_F(KernelKeyStoreTest, FailuresReadAsTheStoreTextsAndNeverCarryTheSecret) {
  EXPECT_EQ(load_credentials(*store_).error().text(),
            "config error: Failed to load username from keyring: No matching entry found in secure storage");

  ASSERT_GE(plant("username", "trader"), 0);
  EXPECT_EQ(load_credentials(*store_).error().text(),
            "config error: Failed to load password from keyring: No matching entry found in secure storage");

  // Revoked before any read, so it was never linked beyond the session.
  key_serial_t revoked = plant("password", "pw");
  ASSERT_GE(revoked, 0);
  ASSERT_EQ(keyctl_revoke(revoked), 0);
  EXPECT_EQ(load_credentials(*store_).error().text(),
            "config error: Failed to load password from keyring: No matching entry found in secure storage");

  // The earlier password key is revoked, so this adds a live one under the same description. Its
  // last byte, ff, never occurs in UTF-8.
  ASSERT_GE(plant("password", "sekr\xff"), 0);
  EXPECT_EQ(load_credentials(*store_).error().text(),
            "config error: Failed to load password from keyring: Data is not UTF-8 encoded");

  // A user key holds at most 32767 bytes.
  std::string huge(40000, 'q');
  // The user name is accepted first, then the 40000 bytes exceed the limit and the password is
  // refused. The message may name the entry but must not quote any of its value, which the search
  // for "qqqq" checks.
  auto too_big = save_credentials(*store_, "trader", huge);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(),
            "config error: Failed to save password to keyring: Attribute password is invalid: rejected by platform");
  EXPECT_EQ(too_big.error().text().find("qqqq"), std::string::npos);

  EXPECT_EQ(save_credentials(*store_, "", "pw").error().text(),
            "config error: Failed to save username to keyring: Attribute secret is invalid: cannot be empty");
}

// The first four errors all read as a missing entry, so a caller sees an expired, revoked or
// unreadable key just as it sees one that was never stored. EINVAL counts as a rejected value, and
// the remaining two keep their symbol and system text.
TEST(KeyStoreErrorTest, KernelErrorsMapToStoreTexts) {
  struct Row {
    int err;
    std::string text;
  } rows[] = {
      {ENOKEY, "No matching entry found in secure storage"},
      {EKEYEXPIRED, "No matching entry found in secure storage"},
      {EKEYREVOKED, "No matching entry found in secure storage"},
      {EACCES, "No matching entry found in secure storage"},
      {EINVAL, "Attribute password is invalid: rejected by platform"},
      {EDQUOT, "Platform secure storage failure: EDQUOT (Disk quota exceeded)"},
      {ENOMEM, "Platform secure storage failure: ENOMEM (Cannot allocate memory)"},
  };
  for (const Row& r : rows) EXPECT_EQ(key_store_error_from_errno(r.err).text, r.text) << r.err;
}

}  // namespace
}  // namespace larkspan_core
