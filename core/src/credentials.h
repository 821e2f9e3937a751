// The broker user name and password, kept out of the configuration file in a
// key store: two entries, "username" and "password", of the service
// "larkspan". Blocking calls with no state of their own; two saves running at
// once may interleave their entries.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "key_store.h"

namespace larkspan_core {

inline constexpr std::string_view kCredentialService = "larkspan";

struct Credentials {
  std::string username;
  std::string password;

  bool operator==(const Credentials&) const = default;
};

// Reads the user name, then the password. Fails with "Failed to load
// username from keyring: {}" or "Failed to load password from keyring: {}"
// (the store's text in the braces); a missing entry is such a failure.
Result<Credentials> load_credentials(KeyStore& store);
// The same on the kernel key store of the service "larkspan".
Result<Credentials> load_credentials();

// Writes the user name, then the password; nothing is rolled back. Fails with
// "Failed to save username to keyring: {}" (the password is then not touched)
// or "Failed to save password to keyring: {}" (the user name stays stored).
Result<void> save_credentials(KeyStore& store, std::string_view username, std::string_view password);
// The same on the kernel key store of the service "larkspan".
Result<void> save_credentials(std::string_view username, std::string_view password);

}  // namespace larkspan_core
