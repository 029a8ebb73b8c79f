#include "platform/credentials/secret_service_backend.hpp"

#include <cstring>
#include <memory>
#include <string>

#include <libsecret/secret.h>

#include "platform/base/log.hpp"
#include "platform/credentials/entry_check.hpp"

namespace pelko::credentials {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("app_lib::platform::credentials");
  return instance;
}

constexpr std::string_view kStoreName = "credential store (Secret Service)";

const SecretSchema* schema() {
  // Look-ups, searches and clears match the schema name ("xdg:schema") as well
  // as service and account: an item another program stored with the same two
  // attributes is never taken for ours, read or deleted.
  static const SecretSchema instance = {
      SecretServiceBackend::kSchemaName.data(),
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &instance;
}

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GObjectDeleter {
  void operator()(gpointer o) const { g_object_unref(o); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

struct ItemListDeleter {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListDeleter>;

// The attribute table for one entry; the strings live as long as the table.
class Attributes {
 public:
  Attributes(std::string_view service, std::string_view account)
      : service_(service), account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_, const_cast<char*>("account"), account_.data());
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  GHashTable* table() const { return table_; }

 private:
  std::string service_;
  std::string account_;
  GHashTable* table_;
};

Error locked_error() {
  return Error(fmt::format("The {} is locked; unlock the keyring and try again", kStoreName),
               ErrorKind::Unavailable);
}

Error not_text_error() {
  return Error(fmt::format("The {} holds an entry whose value is not text", kStoreName), ErrorKind::InvalidData);
}

// libsecret reports an unreachable bus or service as GIO / GDBus errors (for
// instance "The name org.freedesktop.secrets was not provided by any .service
// files"), a locked collection it cannot write to as SECRET_ERROR_IS_LOCKED.
Error store_error(GError* e) {
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return locked_error();
  if (e->domain == G_DBUS_ERROR) g_dbus_error_strip_remote_error(e);
  const std::string detail = e->message != nullptr ? e->message : "unknown error";
  if (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR) {
    return Error(fmt::format("The {} is not available: {}", kStoreName, detail), ErrorKind::Unavailable);
  }
  return Error(fmt::format("The {} reported an error: {}", kStoreName, detail), ErrorKind::Unavailable);
}

std::string describe(std::string_view service, std::string_view account) {
  return fmt::format("{} ({})", service, account);
}

Result<GObjectPtr<SecretService>> connect() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
  GErrorPtr error(raw);
  if (service == nullptr) {
    if (error) return fail(store_error(error.get()));
    return fail(Error(fmt::format("The {} is not available", kStoreName), ErrorKind::Unavailable));
  }
  return GObjectPtr<SecretService>(service);
}

Result<bool> default_collection_locked(SecretService* service) {
  GError* raw = nullptr;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  GErrorPtr error(raw);
  if (error) return fail(store_error(error.get()));
  // No default collection yet: the first store creates one.
  return collection != nullptr && secret_collection_get_locked(collection.get());
}

enum class Hidden { Nothing, Locked, Unreadable };

// A look-up that finds no value, and a clear that deletes nothing, report no
// error when the matching entries sit in a locked collection the user did not
// unlock (or when an entry holds a value that is not text). This asks the
// store which of these it was, without unlocking anything.
Result<Hidden> why_nothing(const Attributes& attributes) {
  auto service = connect();
  if (!service) return fail(std::move(service.error()));

  GError* raw = nullptr;
  ItemList items(secret_service_search_sync(service->get(), schema(), attributes.table(),
                                            SECRET_SEARCH_ALL, nullptr, &raw));
  GErrorPtr error(raw);
  if (error) return fail(store_error(error.get()));

  bool any_unlocked = false;
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return Hidden::Locked;
    any_unlocked = true;
  }
  if (any_unlocked) return Hidden::Unreadable;

  // The store may hide what a locked collection holds; then "nothing found"
  // proves nothing.
  auto locked = default_collection_locked(service->get());
  if (!locked) return fail(std::move(locked.error()));
  return *locked ? Hidden::Locked : Hidden::Nothing;
}

}  // namespace

Lookup SecretServiceBackend::get(std::string_view service, std::string_view account) {
  const std::string what = fmt::format("Failed to read the credential {}", describe(service, account));
  if (auto ok = check_entry(service, account); !ok) return Lookup::failed(Error::wrap(ok.error(), what));

  const Attributes attributes(service, account);
  GError* raw = nullptr;
  gchar* password = secret_password_lookupv_sync(schema(), attributes.table(), nullptr, &raw);
  GErrorPtr error(raw);

  if (password != nullptr) {
    Secret secret(password, std::strlen(password));
    secret_password_free(password);  // wipes before freeing
    // gnome-keyring keeps no content type and hands any stored bytes over as
    // text; a value we could not have stored is not ours to pass on.
    if (!is_utf8(secret.view())) {
      Error e = Error::wrap(not_text_error(), what);
      logger().warn("{}", e.long_form());
      return Lookup::failed(std::move(e));
    }
    logger().log(log::Level::Debug, "Read credential",
                 {{"service", service}, {"account", account}, {"length", secret.size()}});
    return Lookup::present(std::move(secret));
  }
  if (error) {
    Error e = Error::wrap(store_error(error.get()), what);
    logger().warn("{}", e.long_form());
    return Lookup::failed(std::move(e));
  }

  auto hidden = why_nothing(attributes);
  if (!hidden) {
    Error e = Error::wrap(std::move(hidden.error()), what);
    logger().warn("{}", e.long_form());
    return Lookup::failed(std::move(e));
  }
  switch (*hidden) {
    case Hidden::Nothing:
      logger().log(log::Level::Debug, "No credential stored", {{"service", service}, {"account", account}});
      return Lookup::absent();
    case Hidden::Locked: {
      Error e = Error::wrap(locked_error(), what);
      logger().warn("{}", e.long_form());
      return Lookup::failed(std::move(e));
    }
    case Hidden::Unreadable:
      break;
  }
  // Other stores keep the content type, and libsecret then returns nothing.
  Error e = Error::wrap(not_text_error(), what);
  logger().warn("{}", e.long_form());
  return Lookup::failed(std::move(e));
}

Status SecretServiceBackend::set(std::string_view service, std::string_view account, std::string_view secret) {
  const std::string what = fmt::format("Failed to store the credential {}", describe(service, account));
  if (auto ok = check_entry(service, account); !ok) return fail(Error::wrap(ok.error(), what));
  if (auto ok = check_secret(secret); !ok) return fail(Error::wrap(ok.error(), what));

  const Attributes attributes(service, account);
  const std::string label = describe(service, account);
  const Secret text(secret);  // null-terminated copy, wiped afterwards
  GError* raw = nullptr;
  const gboolean stored = secret_password_storev_sync(schema(), attributes.table(), SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), text.c_str(), nullptr, &raw);
  GErrorPtr error(raw);
  if (stored) {
    logger().log(log::Level::Debug, "Stored credential",
                 {{"service", service}, {"account", account}, {"length", secret.size()}});
    return {};
  }

  Error cause;
  if (error) {
    cause = store_error(error.get());
  } else {
    // Nothing stored and no reason given: the unlock prompt was dismissed, or
    // the store refused.
    auto connected = connect();
    auto locked = connected ? default_collection_locked(connected->get()) : Result<bool>(false);
    cause = locked && *locked
                ? locked_error()
                : Error(fmt::format("The {} did not store the secret", kStoreName), ErrorKind::Unavailable);
  }
  Error e = Error::wrap(std::move(cause), what);
  logger().warn("{}", e.long_form());
  return fail(std::move(e));
}

Status SecretServiceBackend::remove(std::string_view service, std::string_view account) {
  const std::string what = fmt::format("Failed to delete the credential {}", describe(service, account));
  if (auto ok = check_entry(service, account); !ok) return fail(Error::wrap(ok.error(), what));

  const Attributes attributes(service, account);
  GError* raw = nullptr;
  const gboolean removed = secret_password_clearv_sync(schema(), attributes.table(), nullptr, &raw);
  GErrorPtr error(raw);
  if (removed) {
    logger().log(log::Level::Debug, "Deleted credential", {{"service", service}, {"account", account}});
    return {};
  }
  if (error) {
    Error e = Error::wrap(store_error(error.get()), what);
    logger().warn("{}", e.long_form());
    return fail(std::move(e));
  }

  auto hidden = why_nothing(attributes);
  if (hidden && *hidden == Hidden::Nothing) return {};  // nothing was stored: done
  Error e = Error::wrap(!hidden                      ? std::move(hidden.error())
                        : *hidden == Hidden::Locked ? locked_error()
                                                    : Error(fmt::format("The {} did not delete the entry", kStoreName),
                                                            ErrorKind::Unavailable),
                        what);
  logger().warn("{}", e.long_form());
  return fail(std::move(e));
}

}  // namespace pelko::credentials
