/*
 * Stores and fetches the broker login as two separate key store entries. The overloads taking a
 * KeyStore do the work; the others build a kernel-backed store for the one call and forward to
 * them. The first entry that fails ends the call, its text wrapped in a config error.
 */
#include "credentials.h"

#include "kernel_key_store.h"
#include "strfmt.h"

namespace larkspan_core {
namespace {

KernelKeyStore kernel_store() { return KernelKeyStore(std::string(kCredentialService)); }

}  // namespace

Result<Credentials> load_credentials(KeyStore& store) {
  auto username = store.get_secret("username");
  if (!username)
    return fail(Error::config(strfmt("Failed to load username from keyring: {}", username.error().text)));
  auto password = store.get_secret("password");
  if (!password)
    return fail(Error::config(strfmt("Failed to load password from keyring: {}", password.error().text)));
  // Reached only when both reads succeeded, so callers do not get a half-filled pair.
  return Credentials{std::move(*username), std::move(*password)};
}

Result<Credentials> load_credentials() {
  // A named local, because the overload takes a non-const reference, which cannot bind to a
  // temporary.
  KernelKeyStore store = kernel_store();
  return load_credentials(store);
}

Result<void> save_credentials(KeyStore& store, std::string_view username, std::string_view password) {
  if (auto r = store.set_secret("username", username); !r)
    return fail(Error::config(strfmt("Failed to save username to keyring: {}", r.error().text)));
  if (auto r = store.set_secret("password", password); !r)
    return fail(Error::config(strfmt("Failed to save password to keyring: {}", r.error().text)));
  return {};
}

Result<void> save_credentials(std::string_view username, std::string_view password) {
  KernelKeyStore store = kernel_store();
  return save_credentials(store, username, password);
}

}  // namespace larkspan_core
