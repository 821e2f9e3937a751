#include "kernel_key_store.h"

#include <keyutils.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "strfmt.h"

namespace larkspan_core {
namespace {

constexpr const char* kKeyType = "user";
constexpr size_t kMaxDescription = 4095;  // the kernel's limit, without the NUL

KeyStoreError last_error() { return key_store_error_from_errno(errno); }

// A handle on one entry: the description and the keyrings it lives in. It
// holds no secret.
struct Entry {
  key_serial_t session = 0;
  std::optional<key_serial_t> persistent;
  std::string description;
};

KeyStoreResult<Entry> open_entry(const std::string& description) {
  if (description.empty() || description.size() > kMaxDescription ||
      description.find('\0') != std::string::npos)
    return std::unexpected(KeyStoreError::invalid("description", "rejected by platform"));
  Entry e;
  e.description = description;
  // The caller's session keyring, not created when there is none.
  e.session = keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0);
  if (e.session < 0) return std::unexpected(last_error());
  // Linked into the session keyring, so its keys are found (and possessed)
  // from there. A kernel without persistent keyrings is fine.
  long persistent = keyctl_get_persistent(static_cast<uid_t>(-1), e.session);
  if (persistent >= 0) e.persistent = static_cast<key_serial_t>(persistent);
  return e;
}

}  // namespace

KeyStoreError key_store_error_from_errno(int err) {
  switch (err) {
    case ENOKEY:
    case EKEYEXPIRED:
    case EKEYREVOKED:
    case EACCES:
      return KeyStoreError::no_entry();
    case EINVAL:
      return KeyStoreError::invalid("password", "rejected by platform");
    default: {
      const char* name = strerrorname_np(err);
      return KeyStoreError::platform(name ? strfmt("{} ({})", name, std::strerror(err))
                                          : strfmt("error {}", err));
    }
  }
}

std::string KernelKeyStore::description(std::string_view user) const {
  return strfmt("{}:{}", service_, user);
}

KeyStoreResult<std::string> KernelKeyStore::read_bytes(std::string_view user) {
  auto entry = open_entry(description(user));
  if (!entry) return std::unexpected(entry.error());
  long key = keyctl_search(entry->session, kKeyType, entry->description.c_str(), 0);
  if (key < 0) return std::unexpected(last_error());
  auto id = static_cast<key_serial_t>(key);
  if (keyctl_link(id, entry->session) < 0) return std::unexpected(last_error());
  if (entry->persistent && keyctl_link(id, *entry->persistent) < 0) return std::unexpected(last_error());
  void* raw = nullptr;
  int n = keyctl_read_alloc(id, &raw);
  if (n < 0) return std::unexpected(last_error());
  std::string secret(static_cast<const char*>(raw), static_cast<size_t>(n));
  explicit_bzero(raw, static_cast<size_t>(n));
  std::free(raw);
  return secret;
}

KeyStoreResult<void> KernelKeyStore::write_bytes(std::string_view user, std::string_view secret) {
  auto entry = open_entry(description(user));
  if (!entry) return std::unexpected(entry.error());
  // An existing key of this description in the session keyring is updated.
  key_serial_t id = add_key(kKeyType, entry->description.c_str(), secret.data(), secret.size(), entry->session);
  if (id < 0) return std::unexpected(last_error());
  if (entry->persistent && keyctl_link(id, *entry->persistent) < 0) return std::unexpected(last_error());
  return {};
}

}  // namespace larkspan_core
