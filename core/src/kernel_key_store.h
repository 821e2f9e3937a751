// The key store on the Linux kernel key retention service: one key of type
// "user" per entry, in the session keyring and linked into the user's
// persistent keyring when the kernel has one. Keeps nothing between calls:
// every operation asks the kernel afresh. Safe to share between threads.
#pragma once

#include <string>
#include <string_view>

#include "key_store.h"

namespace larkspan_core {

class KernelKeyStore : public KeyStore {
 public:
  // Entries of `service` (the program uses "larkspan"; tests their own).
  explicit KernelKeyStore(std::string service) : service_(std::move(service)) {}

  // The key description of entry `user`: "{service}:{user}".
  std::string description(std::string_view user) const;

 protected:
  KeyStoreResult<std::string> read_bytes(std::string_view user) override;
  KeyStoreResult<void> write_bytes(std::string_view user, std::string_view secret) override;

 private:
  std::string service_;
};

// How a kernel errno reads as a store error.
KeyStoreError key_store_error_from_errno(int err);

}  // namespace larkspan_core
