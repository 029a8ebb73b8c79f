#pragma once
// A GTK window holding one web view of our origin. Created on the main thread;
// every Window method may be called from any thread: on the main thread it acts
// at once and reports its outcome, from another thread the work is queued on the
// main loop and the call returns at once (fire and forget; a closed window is
// still reported as an error).

#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/app.hpp"
#include "platform/framework/context.hpp"
#include "platform/framework/events.hpp"
#include "platform/framework/ipc.hpp"
#include "platform/framework/lifecycle.hpp"

namespace pelko::framework {

// Whether a page's "prefers-color-scheme: dark" holds in this process, read
// as the web view reads it: GTK's application dark preference, or a theme
// named dark (the settings' theme or GTK_THEME). Main thread, after GTK is
// initialised.
bool desktop_prefers_dark();

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  struct Hooks {
    std::function<void(GtkWebWindow&, WindowEvent&)> on_event;
    // One call of the page's top frame, its key already checked: the message
    // (a JSON object), the page's URI when it was sent, and the responder that
    // answers the page's promise.
    std::function<void(GtkWebWindow&, const Json& message, const std::string& page_uri,
                       std::shared_ptr<Responder> responder)>
        on_call;
  };

  // Main thread only, in two steps so that the window is on the screen while
  // the web context is still being made: open() makes the window as `config`
  // says and shows it if visible; attach() then puts the web view in it and
  // loads `config.url` of our origin. Nothing else is called on the window in
  // between. A web view controlled by automation can be handed to a WebDriver
  // session (the web context must allow automation). `bridge` is injected
  // into every page of the top frame, with `media_base`, where the page's
  // media elements load recordings from (the bridge's mediaUrl; empty when
  // there is no media server).
  static std::shared_ptr<GtkWebWindow> open(const WindowConfig& config, Hooks hooks);
  void attach(WebKitWebContext* context, const WindowConfig& config, PageBridge bridge,
              bool controlled_by_automation = false, std::string media_base = {});
  ~GtkWebWindow() override;

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status minimize() override;
  Status unminimize() override;
  Status set_focus() override;
  bool is_visible() const override { return visible_; }
  Status eval(const std::string& script) override;
  Status navigate(const std::string& path) override;
  Status show_notice(const std::string& title, const std::string& text) override;

  Status set_title(const std::string& title);
  // Whether the window has been drawn on the screen at least once (main
  // thread only).
  bool drawn() const { return drawn_; }
  std::string title() const;
  bool closed() const { return closed_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return view_; }

 private:
  GtkWebWindow(std::string label, Hooks hooks) : label_(std::move(label)), hooks_(std::move(hooks)) {}
  Status on_main(std::function<void(GtkWebWindow&)> f);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_shown(GtkWidget*, gpointer self);
  static void on_hidden(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_first_draw(GtkWidget*, cairo_t*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  // Puts a bridge with a fresh key in place for the next document of the top
  // frame; the key becomes the page's key when that document commits.
  void install_bridge();
  bool key_accepted(const Json& message) const;

  std::string label_;
  // Scripts run while a page loads wait for it: run earlier they would reach
  // the page that is going away, or no page at all (main thread only).
  bool loading_ = true;
  std::vector<std::string> pending_scripts_;
  // The key of the document shown, and the key of the document being loaded
  // (main thread only). Only the top frame's bridge holds either: the message
  // handler is reachable from every frame, the key is what tells them apart.
  std::string page_key_;
  std::string next_key_;
  bool drawn_ = false;  // main thread only
  // What the window and its web view paint where the page has drawn nothing
  // (yet); unset: GTK's and WebKit's own.
  std::optional<Colour> background_;
  std::optional<PageBridge> bridge_;
  std::string media_base_;
  Hooks hooks_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::atomic<bool> visible_{false};
  std::atomic<bool> closed_{false};
  mutable std::mutex title_mu_;
  std::string title_;
};

}  // namespace pelko::framework
