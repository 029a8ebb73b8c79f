#pragma once
// The desktop's side of the tray, for tests: a StatusNotifierWatcher on the
// session bus with a host registered, so that tray icons register their items
// with it, and a way to click an item of an icon's menu over the dbusmenu
// interface, as a panel does when the user picks it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::e2e {

class StatusNotifierHost {
 public:
  struct Item {
    std::string bus_name;     // the unique name of the icon's connection
    std::string object_path;  // the StatusNotifierItem object
  };
  struct MenuEntry {
    int id;
    std::string label;
    bool enabled;
  };

  // Owns org.kde.StatusNotifierWatcher on the session bus; fails when another
  // process holds the name.
  static Result<std::unique_ptr<StatusNotifierHost>> start();
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // The first item registered by process `pid`.
  std::optional<Item> wait_for_item(int pid, std::chrono::milliseconds limit);
  // The entries of the item's menu as the panel would show them (separators left out).
  Result<std::vector<MenuEntry>> menu(const Item& item);
  // Clicks the entry with this id.
  Status click(const Item& item, int id);

  struct State;

 private:
  explicit StatusNotifierHost(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pelko::e2e
