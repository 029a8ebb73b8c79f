/*
 * Runs a small D-Bus service on a thread with its own GLib main context and loop. start() launches
 * that thread and blocks on a future until the thread reports either an error text or, from inside
 * the running loop, an empty one. From then on GDBus delivers calls to handle_method() on that
 * thread, which records them in State, while the test's threads read copies through received() and
 * information_requests() under the same mutex. Destroying the server releases State, whose
 * destructor stops the loop and joins the thread before it frees what the thread used.
 */
#include "support/notification_server.hpp"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <thread>

namespace pelko::test {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// GDBus checks a call's argument types against this description before it reaches handle_method(),
// which is why the handler can read arguments by position. The two signals are declared, but
// nothing here emits them.
constexpr const char* kXml = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/><arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/><arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/><arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/><arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/><arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/><arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg name="id" type="u"/><arg name="reason" type="u"/></signal>
    <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
  </interface>
</node>)XML";

// Takes ownership of the error and frees it, so the caller must not use the pointer afterwards. A
// null error gives a generic text.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

struct NotificationServer::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  // A connection of this server's own, not the process-wide shared one, so closing it does not
  // disturb other users of the bus. Opened on the service thread, and null until that succeeds.
  GDBusConnection* bus = nullptr;
  std::thread thread;

  // Guards received and information_requests, which the service thread writes and test threads
  // read.
  mutable std::mutex mu;
  std::vector<Received> received;
  std::uint64_t information_requests = 0;
  // Set before the thread starts and not changed after, so the handler reads it without the lock.
  bool body_markup = false;

  // The order matters: the loop must end and the thread be joined before the connection goes,
  // since the thread still unregisters its object on it after the loop. Closing the connection
  // also makes the bus give up the name. The null checks and joinable() cover a start that failed
  // partway.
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
};

namespace {

void handle_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<NotificationServer::State*>(data);
  if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
    // "&s" lends a pointer into parameters instead of copying. The strings are copied into
    // received below, while the invocation still keeps parameters alive.
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    guint32 id = 0;
    {
      std::lock_guard lock(state->mu);
      state->received.push_back({app, summary, body});
      // The id is the count after adding, so the first notification gets 1 and zero, which the
      // notification specification rules out, is not handed out. replaces_id is not read: a
      // replacement is one more entry with a new id.
      id = static_cast<guint32>(state->received.size());
    }
    // The entry is stored before the reply goes out, so a client that has its answer already finds
    // the call in received().
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    {
      std::lock_guard lock(state->mu);
      ++state->information_requests;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "pelko-test-notifications", "Pelko", "1", "1.2"));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* plain[] = {"body", nullptr};
    const gchar* markup[] = {"body", "body-markup", nullptr};
    const gchar** caps = state->body_markup ? markup : plain;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "CloseNotification") == 0) {
    // A null value sends an empty reply. Earlier entries in received stay as they are.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }
}

// The null entries are the property getter and setter; the interface declares no properties.
const GDBusInterfaceVTable kVTable = {handle_method, nullptr, nullptr, {nullptr}};

}  // namespace

Result<std::unique_ptr<NotificationServer>> NotificationServer::start(bool body_markup) {
  auto state = std::make_shared<State>();
  state->body_markup = body_markup;
  state->context = g_main_context_new();
  state->loop = g_main_loop_new(state->context, FALSE);
  std::promise<std::string> ready;
  auto started = ready.get_future();
  State* s = state.get();
  state->thread = std::thread([s, &ready] {
    // GDBus delivers an object's method calls to the context that was the thread default when the
    // object was registered. This must therefore come before the registration, or the calls would
    // not arrive in this loop.
    g_main_context_push_thread_default(s->context);
    auto give_up = [&](std::string why) {
      ready.set_value(std::move(why));
      g_main_context_pop_thread_default(s->context);
    };
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return give_up("no session bus: " + take_error(error));
    // An address-based connection does not greet the bus by itself; MESSAGE_BUS_CONNECTION makes
    // it do so, and without that the bus would refuse the later calls.
    s->bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (s->bus == nullptr) return give_up("cannot connect to the session bus: " + take_error(error));
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, &error);
    if (info == nullptr) return give_up("bad interface description: " + take_error(error));
    // The object is exported before the name is requested, so a client that sees the name appear
    // finds the object in place. State is passed as a raw pointer, which holds because its
    // destructor joins this thread first.
    const guint registration =
        g_dbus_connection_register_object(s->bus, kPath, info->interfaces[0], &kVTable, s, nullptr, &error);
    g_dbus_node_info_unref(info);
    if (registration == 0) return give_up("cannot export the service: " + take_error(error));
    // 4 = DBUS_NAME_FLAG_DO_NOT_QUEUE; reply 1 = primary owner.
    GVariant* reply = g_dbus_connection_call_sync(s->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kName, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    // Stays 0 when the call failed, so the one test below catches both a failed call and a
    // refusal. With queueing ruled out, a name owned elsewhere answers 3.
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    if (result != 1) {
      g_dbus_connection_unregister_object(s->bus, registration);
      return give_up(reply == nullptr ? "RequestName failed: " + take_error(error)
                                      : std::string(kName) + " is owned by another process");
    }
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
  // On an error the local state is the last owner, so returning destroys it and joins the thread.
  const std::string error = started.get();
  if (!error.empty()) return fail(error, ErrorKind::Unavailable);
  return std::unique_ptr<NotificationServer>(new NotificationServer(std::move(state)));
}

NotificationServer::~NotificationServer() = default;

std::vector<NotificationServer::Received> NotificationServer::received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

std::uint64_t NotificationServer::information_requests() const {
  std::lock_guard lock(state_->mu);
  return state_->information_requests;
}

}  // namespace pelko::test
