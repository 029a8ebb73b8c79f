#pragma once
// An icon in the desktop's tray (StatusNotifierItem through AppIndicator) with
// a menu that is replaced whole, never edited in place.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.hpp"

namespace pelko::tray {

struct MenuItem {
  std::optional<std::string> id;  // items without an id are never acted on
  std::string label;
  bool enabled = true;
  bool separator = false;

  static MenuItem item(std::string id, std::string label, bool enabled = true) {
    return MenuItem{std::move(id), std::move(label), enabled, false};
  }
  static MenuItem note(std::string label) { return MenuItem{std::nullopt, std::move(label), false, false}; }
  static MenuItem sep() { return MenuItem{std::nullopt, {}, true, true}; }
  bool operator==(const MenuItem&) const = default;
};
using Menu = std::vector<MenuItem>;

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  // Swaps the menu in; callable from any thread (the swap happens on the main
  // thread, in call order).
  virtual Status set_menu(const Menu& menu) = 0;
  // Whether a tray host on the desktop shows the icon.
  virtual bool host_available() const = 0;
};

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::string icon_path;  // an image file
  // Called on the main thread with the id of a clicked item.
  std::function<void(const std::string&)> on_click;
};

// Creates the icon; must run on the main thread with GTK initialised.
Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayOptions options, const Menu& menu);

}  // namespace pelko::tray
