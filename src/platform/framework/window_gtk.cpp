#include "platform/framework/window_gtk.hpp"

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/framework/downloads.hpp"
#include "platform/framework/events.hpp"
#include "platform/framework/main_thread.hpp"
#include "platform/framework/page_server.hpp"

namespace pelko::framework {
namespace {

const log::Logger kLog("app_lib::platform::framework::window");

// One pending answer to the page; released on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    auto* reply = reply_;
    auto* context = context_;
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (main_thread::is_current()) release();
    else main_thread::post(release);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

GdkRGBA rgba_of(Colour colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, 1.0};
}

bool names_dark_theme(const char* name) {
  return name != nullptr && (g_str_has_suffix(name, "-dark") || g_str_has_suffix(name, ":dark"));
}

}  // namespace

bool desktop_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  const bool dark = prefer_dark || names_dark_theme(theme_name) || names_dark_theme(g_getenv("GTK_THEME"));
  g_free(theme_name);
  return dark;
}

std::shared_ptr<GtkWebWindow> GtkWebWindow::open(const WindowConfig& config, Hooks hooks) {
  std::shared_ptr<GtkWebWindow> self(new GtkWebWindow(config.label, std::move(hooks)));
  self->title_ = config.title;

  self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref(self->window_);
  GtkWindow* win = GTK_WINDOW(self->window_);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(win, config.resizable);
  gtk_window_set_decorated(win, config.decorations);
  gtk_window_set_deletable(win, config.closable);
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
  if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (config.maximized) gtk_window_maximize(win);
  if (config.fullscreen) gtk_window_fullscreen(win);

  g_signal_connect(self->window_, "delete-event", G_CALLBACK(on_delete), self.get());
  g_signal_connect(self->window_, "destroy", G_CALLBACK(on_destroy), self.get());
  g_signal_connect(self->window_, "show", G_CALLBACK(on_shown), self.get());
  g_signal_connect(self->window_, "hide", G_CALLBACK(on_hidden), self.get());
  g_signal_connect(self->window_, "focus-in-event", G_CALLBACK(on_focus_in), self.get());
  g_signal_connect(self->window_, "focus-out-event", G_CALLBACK(on_focus_out), self.get());
  g_signal_connect(self->window_, "draw", G_CALLBACK(on_first_draw), self.get());

  if (const auto& page = config.page_background) {
    const Theme theme = page->theme.value_or(desktop_prefers_dark() ? Theme::Dark : Theme::Light);
    const Colour colour = theme == Theme::Dark ? page->dark : page->light;
    self->background_ = colour;
    // The window is shown empty until its web view is made: its own
    // background is the page's from the first frame on.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = fmt::format("* {{ background-color: rgb({},{},{}); background-image: none; }}",
                                         colour.red, colour.green, colour.blue);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(self->window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  if (config.visible) {
    gtk_widget_show(self->window_);
    if (config.focus) gtk_window_present(win);
    // To the display now, not when the main loop next runs: making the web
    // context and starting the page's web process (inside its sandbox) take
    // a while, and the window need not wait for them.
    gdk_display_flush(gtk_widget_get_display(self->window_));
  }
  return self;
}

void GtkWebWindow::attach(WebKitWebContext* context, const WindowConfig& config, PageBridge bridge,
                          bool controlled_by_automation, std::string media_base) {
  bridge_ = std::move(bridge);
  media_base_ = std::move(media_base);

  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "pelko", nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::pelko", G_CALLBACK(on_script_message), this);
  install_bridge();

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, config.devtools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A page the window leaves is ended, never kept frozen for a way back: a
  // frozen page keeps its storage transactions and back-end listeners open,
  // and the page that replaced it would wait on them for ever.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_,
                                       "settings", settings, "is-controlled-by-automation",
                                       controlled_by_automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_ref_sink(view_);
  if (background_) {
    // Shown until the page paints, and wherever it leaves its background transparent.
    const GdkRGBA rgba = rgba_of(*background_);
    webkit_web_view_set_background_color(view_, &rgba);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // The window was shown empty, so nothing in it has the keyboard yet: the
  // page's view takes it, as it would have had the window been shown with it.
  gtk_widget_grab_focus(GTK_WIDGET(view_));

  webkit_web_view_load_uri(view_, app_url(config.url).c_str());
}

GtkWebWindow::~GtkWebWindow() {
  GtkWidget* window = window_;
  WebKitWebView* view = view_;
  WebKitUserContentManager* content = content_;
  void* key = this;
  auto release = [window, view, content, key] {
    if (window) {
      g_signal_handlers_disconnect_by_data(window, key);
      gtk_widget_destroy(window);
      g_object_unref(window);
    }
    if (view) {
      g_signal_handlers_disconnect_by_data(view, key);
      g_object_unref(view);
    }
    if (content) {
      g_signal_handlers_disconnect_by_data(content, key);
      g_object_unref(content);
    }
  };
  if (main_thread::is_current()) release();
  else main_thread::post(release);
}

Status GtkWebWindow::on_main(std::function<void(GtkWebWindow&)> f) {
  if (closed_) return failf(ErrorKind::NotFound, "window {} is closed", label_);
  if (main_thread::is_current()) {
    f(*this);
    return {};
  }
  main_thread::post([self = shared_from_this(), f = std::move(f)] {
    if (!self->closed_) f(*self);
  });
  return {};
}

Status GtkWebWindow::show() {
  return on_main([](GtkWebWindow& w) { gtk_widget_show(w.window_); });
}

Status GtkWebWindow::hide() {
  return on_main([](GtkWebWindow& w) { gtk_widget_hide(w.window_); });
}

Status GtkWebWindow::minimize() {
  return on_main([](GtkWebWindow& w) { gtk_window_iconify(GTK_WINDOW(w.window_)); });
}

Status GtkWebWindow::unminimize() {
  return on_main([](GtkWebWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

Status GtkWebWindow::set_focus() {
  return on_main([](GtkWebWindow& w) { gtk_window_present(GTK_WINDOW(w.window_)); });
}

Status GtkWebWindow::eval(const std::string& script) {
  return on_main([script](GtkWebWindow& w) {
    if (w.loading_) {
      w.pending_scripts_.push_back(script);
      return;
    }
    webkit_web_view_evaluate_javascript(w.view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkWebWindow::install_bridge() {
  next_key_ = new_page_key();
  // Only the top frame gets the bridge: frames inside a page (same-origin or
  // not) never learn the key, so their messages are refused.
  WebKitUserScript* bridge =
      webkit_user_script_new(bridge_->for_page(next_key_, media_base_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_remove_all_scripts(content_);
  webkit_user_content_manager_add_script(content_, bridge);
  webkit_user_script_unref(bridge);
}

bool GtkWebWindow::key_accepted(const Json& message) const {
  if (!message.is_object()) return false;
  const auto it = message.find("key");
  if (it == message.end() || !it->is_string()) return false;
  const std::string& key = it->get_ref<const std::string&>();
  // Compared without an early exit, so timing tells nothing about the key.
  auto same = [&key](const std::string& expected) {
    if (expected.empty() || key.size() != expected.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(key[i] ^ expected[i]);
    return diff == 0;
  };
  // Until the next document commits, the one shown keeps its key.
  return same(page_key_) || same(next_key_);
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    self->loading_ = true;
    // The web process receives the new bridge before the document it is for:
    // the document's request reaches our scheme handler after this signal.
    self->install_bridge();
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    self->page_key_ = self->next_key_;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    self->loading_ = false;
    kLog.log(log::Level::Debug, "page loaded", {{"window", self->label_}});
    auto scripts = std::move(self->pending_scripts_);
    self->pending_scripts_.clear();
    for (const auto& script : scripts) {
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }
}

Status GtkWebWindow::navigate(const std::string& path) {
  const std::string uri = app_url(path.empty() ? "/" : path);
  return on_main([uri](GtkWebWindow& w) {
    gtk_window_set_title(GTK_WINDOW(w.window_), w.title().c_str());
    webkit_web_view_load_uri(w.view_, uri.c_str());
  });
}

Status GtkWebWindow::show_notice(const std::string& title, const std::string& text) {
  // Plain text in a page without script; the text is escaped for HTML.
  gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
      "<style>body{font-family:sans-serif;display:flex;align-items:center;justify-content:center;height:90vh;"
      "color:#333;background:#fafafa}p{font-size:1.2em;max-width:32em;text-align:center}</style></head><body><p>";
  html += escaped;
  html += "</p></body></html>";
  g_free(escaped);
  const std::string base = app_url("/");
  return on_main([title, html = std::move(html), base](GtkWebWindow& w) {
    gtk_window_set_title(GTK_WINDOW(w.window_), title.c_str());
    webkit_web_view_load_html(w.view_, html.c_str(), base.c_str());
  });
}

Status GtkWebWindow::set_title(const std::string& title) {
  {
    std::lock_guard lock(title_mu_);
    title_ = title;
  }
  return on_main([title](GtkWebWindow& w) { gtk_window_set_title(GTK_WINDOW(w.window_), title.c_str()); });
}

std::string GtkWebWindow::title() const {
  std::lock_guard lock(title_mu_);
  return title_;
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  if (self->hooks_.on_event) self->hooks_.on_event(*self, event);
  return event.close_prevented() ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->closed_.exchange(true)) return;
  self->visible_ = false;
  WindowEvent event(WindowEvent::Kind::Destroyed);
  if (self->hooks_.on_event) self->hooks_.on_event(*self, event);
}

void GtkWebWindow::on_shown(GtkWidget*, gpointer data) { static_cast<GtkWebWindow*>(data)->visible_ = true; }

void GtkWebWindow::on_hidden(GtkWidget*, gpointer data) { static_cast<GtkWebWindow*>(data)->visible_ = false; }

gboolean GtkWebWindow::on_first_draw(GtkWidget* widget, cairo_t*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  self->drawn_ = true;
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_draw), data);
  return FALSE;
}

gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WindowEvent event(WindowEvent::Kind::Focused, true);
  if (self->hooks_.on_event) self->hooks_.on_event(*self, event);
  return FALSE;
}

gboolean GtkWebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  WindowEvent event(WindowEvent::Kind::Focused, false);
  if (self->hooks_.on_event) self->hooks_.on_event(*self, event);
  return FALSE;
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The application has one window; pages open no others.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && is_page_download(uri)) {
      // A page's export: saved as a file, never shown in the window.
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    if (uri == nullptr || !navigation_allowed(uri)) {
      kLog.warn("ignored a navigation away from the application's origin");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean GtkWebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->closed_ || !self->hooks_.on_call) return FALSE;
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  // Read with the strict reader like all text from outside: a message that
  // gives a member twice (two keys, two commands) is unreadable, not read as
  // whichever of them came last.
  auto parsed = strict_json::parse(text ? text : "");
  g_free(text);
  const Json message = parsed ? std::move(*parsed) : Json();
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  if (!self->key_accepted(message)) {
    // A frame inside the page, or a script that bypassed the bridge. Nothing
    // of the message is looked at, so nothing of it reaches the log either.
    kLog.warn("refused an IPC message without the page's key");
    pending->send(json_text(Json{{"ok", false}, {"error", "IPC message refused"}}));
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(self->view_);
  auto responder = std::make_shared<Responder>([pending](bool ok, const Json& answer) {
    Json envelope{{"ok", ok}};
    envelope[ok ? "value" : "error"] = answer;
    main_thread::post([pending, text = json_text(envelope)] { pending->send(text); });
  });
  self->hooks_.on_call(*self, message, uri ? uri : "", std::move(responder));
  return TRUE;
}

}  // namespace pelko::framework
