// Where secrets are kept: a small interface with two back ends, the kernel key
// retention service (kernel_key_store.h) and an in-memory store for tests.
// The shared rules (an empty secret is refused, a secret read must be UTF-8)
// live here, once, in front of the back ends' raw operations. Error texts never
// carry a secret.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace larkspan_core {

struct KeyStoreError {
  enum class Kind {
    NoEntry,           // no such entry, or expired, revoked, access denied
    InvalidAttribute,  // the store refused a value or the entry's name
    NotUtf8,           // the stored bytes are not UTF-8 text
    PlatformFailure,   // any other failure of the store
  };

  Kind kind;
  std::string text;  // what the trader reads

  // "No matching entry found in secure storage"
  static KeyStoreError no_entry();
  // "Attribute {attribute} is invalid: {reason}"
  static KeyStoreError invalid(std::string_view attribute, std::string_view reason);
  // "Data is not UTF-8 encoded"
  static KeyStoreError not_utf8();
  // "Platform secure storage failure: {detail}"
  static KeyStoreError platform(std::string_view detail);

  bool operator==(const KeyStoreError&) const = default;
};

template <class T>
using KeyStoreResult = std::expected<T, KeyStoreError>;

// Entries are named by a user name (the store's own service is fixed by the
// back end). Thread-safety is the back end's: both given here are safe to
// share between threads.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The secret of entry `user`, as UTF-8 text.
  KeyStoreResult<std::string> get_secret(std::string_view user);
  // Stores `secret` under `user`, replacing what was there; empty is refused.
  KeyStoreResult<void> set_secret(std::string_view user, std::string_view secret);

 protected:
  virtual KeyStoreResult<std::string> read_bytes(std::string_view user) = 0;
  // `secret` is never empty here.
  virtual KeyStoreResult<void> write_bytes(std::string_view user, std::string_view secret) = 0;
};

// Secrets in a map, for tests of the code that uses a store. A fault set for a
// user makes every operation on that entry fail with it.
class MemoryKeyStore : public KeyStore {
 public:
  void set_fault(std::string_view user, std::optional<KeyStoreError> fault);
  // Stores bytes as they are (the shared rules are skipped), e.g. to plant a
  // payload that is not UTF-8.
  void put_raw(std::string_view user, std::string_view bytes);
  // What is stored under `user`, read past the shared rules.
  std::optional<std::string> peek(std::string_view user) const;

 protected:
  KeyStoreResult<std::string> read_bytes(std::string_view user) override;
  KeyStoreResult<void> write_bytes(std::string_view user, std::string_view secret) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_;   // guarded by mu_
  std::map<std::string, KeyStoreError, std::less<>> faults_;  // guarded by mu_
};

// A store in front of another, answering from secrets kept in memory for this run where the
// other refused to keep them (start-up's move of the file's credentials): the kept secret
// of an entry wins, until a write to the other store succeeds for it. Safe to share.
class KeptKeyStore : public KeyStore {
 public:
  KeptKeyStore(std::shared_ptr<KeyStore> store, std::map<std::string, std::string, std::less<>> kept);

 protected:
  KeyStoreResult<std::string> read_bytes(std::string_view user) override;
  KeyStoreResult<void> write_bytes(std::string_view user, std::string_view secret) override;

 private:
  const std::shared_ptr<KeyStore> store_;
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> kept_;  // guarded by mu_
};

}  // namespace larkspan_core
