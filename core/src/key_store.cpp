/*
 * Builds the stores' error values and checks a secret on its way in and out. A public call runs
 * its check, then hands over to the virtual read_bytes or write_bytes of the store at hand.
 * KeptKeyStore goes back out through the public calls of the store behind it, so a value it passes
 * on is checked by both. The two stores here guard their maps with one mutex per object.
 */
#include "key_store.h"

#include "strfmt.h"
#include "utf8.h"

namespace larkspan_core {

KeyStoreError KeyStoreError::no_entry() {
  return {Kind::NoEntry, "No matching entry found in secure storage"};
}

KeyStoreError KeyStoreError::invalid(std::string_view attribute, std::string_view reason) {
  return {Kind::InvalidAttribute, strfmt("Attribute {} is invalid: {}", attribute, reason)};
}

KeyStoreError KeyStoreError::not_utf8() { return {Kind::NotUtf8, "Data is not UTF-8 encoded"}; }

KeyStoreError KeyStoreError::platform(std::string_view detail) {
  return {Kind::PlatformFailure, strfmt("Platform secure storage failure: {}", detail)};
}

KeyStoreResult<std::string> KeyStore::get_secret(std::string_view user) {
  auto bytes = read_bytes(user);
  // A failed read goes on with its own error; only bytes that were read are checked.
  if (bytes && !is_valid_utf8(*bytes)) return std::unexpected(KeyStoreError::not_utf8());
  return bytes;
}

KeyStoreResult<void> KeyStore::set_secret(std::string_view user, std::string_view secret) {
  if (secret.empty()) return std::unexpected(KeyStoreError::invalid("secret", "cannot be empty"));
  return write_bytes(user, secret);
}

void MemoryKeyStore::set_fault(std::string_view user, std::optional<KeyStoreError> fault) {
  std::lock_guard lock(mu_);
  // An absent `fault` lifts the one set before; lifting where none was set does nothing.
  if (fault) {
    faults_.insert_or_assign(std::string(user), std::move(*fault));
  } else if (auto it = faults_.find(user); it != faults_.end()) {
    faults_.erase(it);
  }
}

void MemoryKeyStore::put_raw(std::string_view user, std::string_view bytes) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::string(user), std::string(bytes));
}

std::optional<std::string> MemoryKeyStore::peek(std::string_view user) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(user);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

KeyStoreResult<std::string> MemoryKeyStore::read_bytes(std::string_view user) {
  std::lock_guard lock(mu_);
  // The fault is asked first, so it also hides whether the entry exists.
  if (auto f = faults_.find(user); f != faults_.end()) return std::unexpected(f->second);
  auto it = entries_.find(user);
  if (it == entries_.end()) return std::unexpected(KeyStoreError::no_entry());
  return it->second;
}

KeyStoreResult<void> MemoryKeyStore::write_bytes(std::string_view user, std::string_view secret) {
  std::lock_guard lock(mu_);
  if (auto f = faults_.find(user); f != faults_.end()) return std::unexpected(f->second);
  entries_.insert_or_assign(std::string(user), std::string(secret));
  return {};
}

KeptKeyStore::KeptKeyStore(std::shared_ptr<KeyStore> store, std::map<std::string, std::string, std::less<>> kept)
    : store_(std::move(store)), kept_(std::move(kept)) {}

KeyStoreResult<std::string> KeptKeyStore::read_bytes(std::string_view user) {
  {
    // The lock covers the look-up only and is let go before the other store is asked, so a slow
    // read there holds up no one here.
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(user); it != kept_.end()) return it->second;
  }
  return store_->get_secret(user);
}

KeyStoreResult<void> KeptKeyStore::write_bytes(std::string_view user, std::string_view secret) {
  auto written = store_->set_secret(user, secret);
  // After a failed write the kept secret goes on answering, since it may be the only copy there
  // is.
  if (written) {
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(user); it != kept_.end()) kept_.erase(it);
  }
  return written;
}

}  // namespace larkspan_core
