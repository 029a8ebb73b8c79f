/*
 * Answers the page's store commands by mapping numeric handles to shared Store objects. on_command
 * first turns away names it does not know, then handles load and get_store, which create handles;
 * the other commands look up their `rid` first. Loading, saving and reloading run on the blocking
 * pool, while reads and in-memory changes happen on the calling thread. Background work holds its
 * own shared pointers to the state or store, so neither a closed handle nor a destroyed plugin
 * pulls them away. A true result means the responder has been answered or will be.
 */
#include "platform/framework/plugins/store_plugin.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "platform/framework/app.hpp"

namespace pelko::framework::plugins {
namespace {

// Stored values are the store's own JSON (plain, its keys sorted in the file);
// they are converted once as they pass between the page and the store.
using nlohmann::json;
using store::Store;
using store::store_path;

// What one rid stands for. Several handles may share a Store, and auto_save belongs to the handle:
// the same file can be saved after changes through one and not through another.
struct Handle {
  std::shared_ptr<Store> store;
  bool auto_save = true;
};

// A name added here also needs its own branch in on_command. The last branch there is taken to be
// delete, so a name without one would erase the given key.
const std::set<std::string, std::less<>> kCommands = {
    "load", "get_store", "get",   "set",   "delete", "has",    "keys",  "values",
    "entries", "length", "clear", "reset", "save",   "reload", "close",
};

Result<std::string> text_arg(const Json& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || !args[name].is_string()) {
    return failf(ErrorKind::InvalidData, "missing text argument '{}'", name);
  }
  return args[name].get<std::string>();
}

// Runs `work` on the blocking pool (file access never holds up the caller)
// and answers with its result.
template <class F>
void answer_off_thread(const AppHandle& app, const std::shared_ptr<Responder>& responder, F work) {
  app->runtime().spawn_blocking([responder, work = std::move(work)]() mutable {
    Result<Json> r = work();
    if (r) {
      responder->resolve(*r);
    } else {
      responder->reject(r.error().long_form());
    }
  });
}

}  // namespace

struct StorePlugin::State {
  std::mutex mu;
  std::int64_t next_rid = 1;
  std::map<std::int64_t, Handle> handles;

  std::int64_t add(Handle h) {
    std::lock_guard lock(mu);
    // Numbers start at 1 and are not reused, so a closed rid gives NotFound and cannot reach a
    // store opened later.
    auto rid = next_rid++;
    handles.emplace(rid, std::move(h));
    return rid;
  }

  Result<Handle> find(const Json& args) {
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer()) {
      return fail("missing store handle 'rid'", ErrorKind::InvalidData);
    }
    auto rid = args["rid"].get<std::int64_t>();
    std::lock_guard lock(mu);
    auto it = handles.find(rid);
    if (it == handles.end()) return failf(ErrorKind::NotFound, "store handle {} is not open", rid);
    // Returns a copy, so the lock is released before the store is used and a close at the same
    // moment cannot free it.
    return it->second;
  }
};

StorePlugin::StorePlugin() : state_(std::make_shared<State>()) {}

bool StorePlugin::on_command(const AppHandle& app, const std::string& command, const Json& args,
                             const std::shared_ptr<Responder>& responder) {
  if (!kCommands.contains(command)) return false;
  auto state = state_;

  if (command == "load" || command == "get_store") {
    auto name = text_arg(args, "path");
    if (!name) {
      responder->reject(name.error().long_form());
      return true;
    }
    auto path = store_path(app->config_dir(), *name);
    if (!path) {
      responder->reject(path.error().long_form());
      return true;
    }
    if (command == "get_store") {
      auto store = Store::find(*path);
      responder->resolve(store ? Json(state->add({store, true})) : Json(nullptr));
      return true;
    }
    // Options may be nested or stand beside the path: {path, options: {autoSave: false}} and
    // {path, autoSave: false} mean the same.
    const Json& options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    const json defaults = options.contains("defaults") ? json(options["defaults"]) : json();
    bool auto_save = true;
    if (options.contains("autoSave")) {
      const auto& a = options["autoSave"];
      // A number counts as true, even 0; null, text and other types count as false. The default of
      // true applies only when the key is absent.
      auto_save = a.is_boolean() ? a.get<bool>() : a.is_number();
    }
    answer_off_thread(app, responder, [state, path = *path, defaults, auto_save]() -> Result<Json> {
      auto store = Store::load(path);
      if (!store) return std::unexpected(store.error());
      // Runs only after a successful load; defaults that are absent or not an object are ignored.
      if (defaults.is_object()) (*store)->set_defaults(defaults);
      return Json(state->add({*store, auto_save}));
    });
    return true;
  }

  auto handle = state->find(args);
  if (!handle) {
    responder->reject(handle.error().long_form());
    return true;
  }
  const auto& store = handle->store;

  // Only the handle goes, with no save here. If another close removed it after the lookup, erase
  // finds nothing and the answer is still null.
  if (command == "close") {
    std::lock_guard lock(state->mu);
    state->handles.erase(args["rid"].get<std::int64_t>());
    responder->resolve(nullptr);
    return true;
  }
  if (command == "save" || command == "reload") {
    bool save = command == "save";
    answer_off_thread(app, responder, [store, save]() -> Result<Json> {
      auto ok = save ? store->save() : store->reload();
      if (!ok) return std::unexpected(ok.error());
      return Json(nullptr);
    });
    return true;
  }
  if (command == "keys") {
    responder->resolve(store->keys());
    return true;
  }
  if (command == "values") {
    Json values = Json::array();
    for (auto& value : store->values()) values.push_back(Json(std::move(value)));
    responder->resolve(values);
    return true;
  }
  if (command == "entries") {
    Json out = Json::array();
    auto all = store->entries();
    for (auto it = all.begin(); it != all.end(); ++it) out.push_back(Json::array({it.key(), Json(it.value())}));
    responder->resolve(out);
    return true;
  }
  if (command == "length") {
    responder->resolve(store->length());
    return true;
  }

  // The remaining commands change the store (clear, reset, set, delete) or
  // read one key (get, has).
  Json answer = nullptr;
  if (command == "clear") {
    store->clear();
  } else if (command == "reset") {
    store->reset();
  } else {
    auto key = text_arg(args, "key");
    if (!key) {
      responder->reject(key.error().long_form());
      return true;
    }
    if (command == "get") {
      // An absent key and a stored null both answer null; `has` tells them apart.
      responder->resolve(Json(store->get(*key).value_or(nullptr)));
      return true;
    }
    if (command == "has") {
      responder->resolve(store->has(*key));
      return true;
    }
    if (command == "set") {
      // Tests for presence, not content, so an explicit null is stored as a value.
      if (!args.contains("value")) {
        responder->reject("missing argument 'value'");
        return true;
      }
      store->set(*key, json(args["value"]));
    } else {  // delete
      answer = store->erase(*key);
    }
  }
  // With auto-save the answer waits for the file, and a failed save rejects the command although
  // the change was already made in memory and is not undone here. A delete that found no key still
  // saves and then answers false.
  if (!handle->auto_save) {
    responder->resolve(answer);
    return true;
  }
  answer_off_thread(app, responder, [store, answer]() -> Result<Json> {
    if (auto ok = store->save(); !ok) return std::unexpected(ok.error());
    return answer;
  });
  return true;
}

// Resolves the name as the `load` command does, so both reach the same file, but creates no rid.
Result<std::shared_ptr<Store>> open_app_store(const App& app, std::string_view name) {
  auto path = store_path(app.config_dir(), name);
  if (!path) return std::unexpected(path.error());
  return Store::load(*path);
}

}  // namespace pelko::framework::plugins
