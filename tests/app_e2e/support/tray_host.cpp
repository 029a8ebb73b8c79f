/*
 * Plays the desktop side of the tray protocol on a private D-Bus connection. start() launches a
 * thread that connects, exports the watcher object, claims its name and then runs a GLib loop;
 * incoming registrations are handled on that thread and stored with the caller's pid under a
 * mutex. wait_for_item() sleeps on the same mutex until a matching pid appears. The item it
 * returns is then passed to menu() or click(), which call the icon directly from the test's thread
 * over the same connection.
 */
#include "tray_host.hpp"
#include "support/test_time.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace pelko::e2e {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description, so a member must be declared here as well
// as handled in handle_method() or property() to be reachable.
constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// Takes ownership of the error: the message is copied before the GError is freed, so the caller
// must not use the pointer again.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

// Shared between the loop thread and the test's threads. The mutex guards only the items; the GLib
// pointers are set up before start() returns and released in the destructor after the thread has
// been joined.
struct StatusNotifierHost::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;

  std::mutex mu;
  std::condition_variable changed;
  struct Registered {
    Item item;
    int pid;
  };
  std::vector<Registered> items;

  // The order matters. Quitting the loop lets the thread leave g_main_loop_run(), and the join
  // must come before the connection is closed because the thread still unregisters its object on
  // the way out. The null checks cover a start that failed halfway, for example before there was a
  // connection.
  ~State() {
    if (loop != nullptr) g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
  }

  // Asks the bus daemon which process owns the connection. This blocks the loop thread when called
  // from a handler, but cannot deadlock it: GDBus receives replies on a worker thread of its own.
  // On failure -1 is returned, which matches no real process.
  int pid_of(const std::string& unique_name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", unique_name.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return -1;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<int>(pid);
  }

  void on_register_item(const std::string& sender, const std::string& service) {
    Item item;
    // Icons register in two ways. A call from ":1.42" with "/org/example/Item" gives an object
    // path, so the sender is the bus name; a call with "org.example.Tray" gives a bus name, so the
    // object is at the conventional path.
    if (!service.empty() && service.front() == '/') {
      item = Item{sender, service};
    } else {
      item = Item{service, "/StatusNotifierItem"};
    }
    // The pid comes from the sender, not from the service text, so it names the process that made
    // the call. It is looked up before the lock is taken, so a slow bus does not hold up waiters.
    const int pid = pid_of(sender);
    {
      std::lock_guard lock(mu);
      items.push_back(Registered{item, pid});
    }
    changed.notify_all();
    // Items are announced as bus name and path joined without a separator: ":1.42" and
    // "/StatusNotifierItem" become ":1.42/StatusNotifierItem". property() must build its entries
    // the same way.
    const std::string announced = item.bus_name + item.object_path;
    g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", announced.c_str()), nullptr);
  }

  // Returns a floating value whose ownership passes to GDBus through handle_get(); null means an
  // unknown property, which handle_get() turns into a D-Bus error.
  GVariant* property(const std::string& name) {
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    if (name == "RegisteredStatusNotifierItems") {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      std::lock_guard lock(mu);
      for (const auto& r : items) {
        const std::string entry = r.item.bus_name + r.item.object_path;
        g_variant_builder_add(&builder, "s", entry.c_str());
      }
      return g_variant_builder_end(&builder);
    }
    return nullptr;
  }
};

namespace {

// Runs on the loop thread, because the object is registered while that thread's context is the
// default. Each branch must answer the invocation exactly once, or the caller waits until its call
// times out.
void handle_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<StatusNotifierHost::State*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the string from the parameters, so it is not freed here; passing it on as
    // std::string makes the copy.
    g_variant_get(parameters, "(&s)", &service);
    state->on_register_item(sender != nullptr ? sender : "", service != nullptr ? service : "");
    // The reply goes out after the item is stored, so an icon whose registration has returned is
    // already visible to wait_for_item().
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }
}

GVariant* handle_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                     gpointer data) {
  GVariant* value = static_cast<StatusNotifierHost::State*>(data)->property(name);
  if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

const GDBusInterfaceVTable kVTable = {handle_method, handle_get, nullptr, {nullptr}};

// Collects (id, label, enabled) from a dbusmenu layout node (ia{sv}av).
void collect_entries(GVariant* node, std::vector<StatusNotifierHost::MenuEntry>& out) {
  // Walks the tree depth first, adding a node before its children, so submenu entries end up flat
  // in the same list. The node itself remains owned by the caller.
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  const gchar* type = nullptr;
  const gchar* label = nullptr;
  // An entry without an "enabled" property counts as enabled; the lookup leaves this default
  // untouched when the key is missing.
  gboolean enabled = TRUE;
  g_variant_lookup(props, "type", "&s", &type);
  const bool has_label = g_variant_lookup(props, "label", "&s", &label);
  g_variant_lookup(props, "enabled", "b", &enabled);
  // Id 0 is the invisible root of the menu. The type may still be null here, which g_strcmp0()
  // accepts.
  if (id != 0 && has_label && g_strcmp0(type, "separator") != 0) {
    out.push_back({id, label, enabled != FALSE});
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  // The iterator releases each child before fetching the next; leaving this loop early would leak
  // the current one.
  for (GVariant* child = nullptr; g_variant_iter_loop(&iter, "v", &child);) collect_entries(child, out);
  g_variant_unref(props);
  g_variant_unref(children);
}

// The object path of the item's menu (its "Menu" property).
Result<std::string> menu_object(GDBusConnection* bus, const StatusNotifierHost::Item& item) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, item.bus_name.c_str(), item.object_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      10000, nullptr, &error);
  if (reply == nullptr) return fail("reading the item's Menu property failed: " + take_error(error));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The unpacked value holds its own reference, so the reply can go first.
  g_variant_unref(reply);
  std::string path;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) path = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  if (path.empty()) return fail("the item's Menu property is not an object path");
  return path;
}

}  // namespace

Result<std::unique_ptr<StatusNotifierHost>> StatusNotifierHost::start() {
  auto state = std::make_shared<State>();
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);

  std::promise<std::string> ready;
  auto started = ready.get_future();
  State* s = state.get();
  state->thread = std::thread([s, &ready] {
    // Must precede the registration below: GDBus delivers method calls to the context that is the
    // thread's default at that moment. Each exit from the thread pops it again.
    g_main_context_push_thread_default(s->context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      ready.set_value("no session bus: " + take_error(error));
      g_main_context_pop_thread_default(s->context);
      return;
    }
    // A connection of its own, not the process-wide shared one, so the destructor can close it
    // without affecting other users of the bus.
    s->bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (s->bus == nullptr) {
      ready.set_value("cannot connect to the session bus: " + take_error(error));
      g_main_context_pop_thread_default(s->context);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
    if (info == nullptr) {
      ready.set_value("bad interface description: " + take_error(error));
      g_main_context_pop_thread_default(s->context);
      return;
    }
    // The object is exported before the name is requested, so a client that sees the name appear
    // finds the object already there.
    const guint registration =
        g_dbus_connection_register_object(s->bus, kWatcherPath, info->interfaces[0], &kVTable, s, nullptr, &error);
    g_dbus_node_info_unref(info);
    if (registration == 0) {
      ready.set_value("cannot export the watcher: " + take_error(error));
      g_main_context_pop_thread_default(s->context);
      return;
    }
    // 4 = DBUS_NAME_FLAG_DO_NOT_QUEUE; reply 1 = primary owner.
    GVariant* reply = g_dbus_connection_call_sync(s->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kWatcherName, 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    // The result stays 0 when the call itself failed, so this one test covers both a failed call
    // and a name held elsewhere; the reply pointer, already released, is only compared with null
    // to choose the message.
    if (result != 1) {
      ready.set_value(reply == nullptr ? "RequestName failed: " + take_error(error)
                                       : std::string(kWatcherName) + " is owned by another process");
      g_dbus_connection_unregister_object(s->bus, registration);
      g_main_context_pop_thread_default(s->context);
      return;
    }
    g_dbus_connection_emit_signal(s->bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierHostRegistered",
                                  nullptr, nullptr);
    // Ready once the loop runs, so that a quit can never come before it.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        +[](gpointer p) -> gboolean {
          static_cast<std::promise<std::string>*>(p)->set_value("");
          return G_SOURCE_REMOVE;
        },
        &ready, nullptr);
    g_source_attach(idle, s->context);
    g_source_unref(idle);
    g_main_loop_run(s->loop);
    g_dbus_connection_unregister_object(s->bus, registration);
    g_main_context_pop_thread_default(s->context);
  });
  // Blocks until the thread has either failed or begun running its loop. On failure the state is
  // dropped on return, and its destructor joins the thread and closes any connection already made.
  const std::string error = started.get();
  if (!error.empty()) return fail(error, ErrorKind::Unavailable);
  return std::unique_ptr<StatusNotifierHost>(new StatusNotifierHost(std::move(state)));
}

StatusNotifierHost::~StatusNotifierHost() = default;

std::optional<StatusNotifierHost::Item> StatusNotifierHost::wait_for_item(int pid, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  std::optional<Item> found;
  // The predicate is tested before sleeping, so an item registered earlier is found at once.
  // Entries are never removed, so the first one for a pid keeps being returned even after its icon
  // has gone. On timeout the result stays empty.
  state_->changed.wait_for(lock, test::scaled(limit), [&] {
    for (const auto& r : state_->items) {
      if (r.pid == pid) {
        found = r.item;
        return true;
      }
    }
    return false;
  });
  return found;
}


Result<std::vector<StatusNotifierHost::MenuEntry>> StatusNotifierHost::menu(const Item& item) {
  auto menu_path = menu_object(state_->bus, item);
  if (!menu_path) return std::unexpected(menu_path.error());
  GError* error = nullptr;
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  // Parent 0 with depth -1 asks for the whole tree, and the empty name list asks for all
  // properties.
  GVariant* reply = g_dbus_connection_call_sync(state_->bus, item.bus_name.c_str(), menu_path->c_str(),
                                      "com.canonical.dbusmenu", "GetLayout", g_variant_new("(iias)", 0, -1, &names),
                                      G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) return fail("GetLayout failed: " + take_error(error));
  guint32 revision = 0;
  GVariant* layout = nullptr;
  // The "@" form yields the layout as a value with its own reference, released separately from the
  // reply.
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  std::vector<MenuEntry> entries;
  collect_entries(layout, entries);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

Status StatusNotifierHost::click(const Item& item, int id) {
  auto menu_path = menu_object(state_->bus, item);
  if (!menu_path) return std::unexpected(menu_path.error());
  GError* error = nullptr;
  // Microseconds become milliseconds, 5000000 giving 5000; the 32-bit value wraps after about 49
  // days of uptime.
  const auto timestamp = static_cast<guint32>(g_get_monotonic_time() / 1000);
  // No reply type is demanded, so any answer counts as success. It shows that the icon accepted
  // the event, not that the action has finished.
  GVariant* reply = g_dbus_connection_call_sync(state_->bus, item.bus_name.c_str(), menu_path->c_str(),
                                      "com.canonical.dbusmenu", "Event",
                                      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), timestamp),
                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) return fail("Event failed: " + take_error(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace pelko::e2e
