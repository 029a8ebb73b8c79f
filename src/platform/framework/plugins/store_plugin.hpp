#pragma once
// Plugin "store": the page's access to the key-value store files
// (platform/store/store.hpp).
// Files are named relative to the application's config folder.
//
// Commands ("plugin:store|<command>"), arguments and answers:
//   load       {path, options?: {defaults?, autoSave?}}  -> rid (number)
//              Opens the file (shared with the back end) and returns a handle.
//              `defaults` fill keys the file lacks; `autoSave` (default true;
//              a number counts as true) saves after every change.
//   get_store  {path}              -> rid of an already open file, or null
//   get        {rid, key}          -> the value, or null when absent
//   set        {rid, key, value}   -> null
//   delete     {rid, key}          -> true when the key was there
//   has        {rid, key}          -> boolean
//   keys       {rid}               -> [key, ...]
//   values     {rid}               -> [value, ...]
//   entries    {rid}               -> [[key, value], ...]
//   length     {rid}               -> number
//   clear      {rid}               -> null (every key removed)
//   reset      {rid}               -> null (back to the defaults)
//   save       {rid}               -> null
//   reload     {rid}               -> null (unsaved changes dropped)
//   close      {rid}               -> null (the handle is forgotten)
// Failures reject with the error text; a corrupt file rejects `load`.

#include <memory>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/framework/plugin.hpp"
#include "platform/store/store.hpp"

namespace pelko::framework::plugins {

class StorePlugin : public Plugin {
 public:
  StorePlugin();
  std::string name() const override { return "store"; }
  bool on_command(const AppHandle& app, const std::string& command, const Json& args,
                  const std::shared_ptr<Responder>& responder) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Opens the application's store file `name` (in App::config_dir()), as in
// open_app_store(app, "recording_preferences.json").
Result<std::shared_ptr<store::Store>> open_app_store(const App& app, std::string_view name);

}  // namespace pelko::framework::plugins
