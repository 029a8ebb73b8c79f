#pragma once
// The application's console: a window of its own that shows the live log.
// The program starts without one; it is created on demand, then shown or
// hidden. Every method runs on the main (event-loop) thread.

#include <memory>
#include <string>

namespace pelko::console {

class Console {
 public:
  virtual ~Console() = default;
  // Whether a console exists (shown or hidden).
  virtual bool exists() const = 0;
  // Creates the console and shows it; false when it cannot be created.
  virtual bool create() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  // What the console shows, for tests and diagnostics.
  virtual std::string text() const = 0;
};

// The GTK console window; creating it fails without a display.
std::shared_ptr<Console> make_gtk_console();

}  // namespace pelko::console
