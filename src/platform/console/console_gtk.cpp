/*
 * Shows log records in a GTK text window that exists only after a successful create(). That call
 * builds the widgets and registers a log listener, which formats each record on the logging thread
 * and queues the text as an idle callback. The main loop then runs append(), which adds the text,
 * trims the oldest lines and scrolls to the end. Queued callbacks hold only a weak pointer, so
 * they don't keep the console alive.
 */
#include <gtk/gtk.h>

#include <atomic>
#include <mutex>

#include "platform/base/log.hpp"
#include "platform/console/console.hpp"

namespace pelko::console {
namespace {

constexpr int kMaxLines = 5000;

class GtkConsole final : public Console, public std::enable_shared_from_this<GtkConsole> {
 public:
  ~GtkConsole() override {
    // An id of 0 means create() never registered a listener. Callbacks already queued may still
    // run later; their weak pointer no longer locks, so they touch no widget.
    if (listener_ != 0) log::remove_listener(listener_);
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  bool exists() const override { return window_ != nullptr; }

  bool create() override {
    if (window_ != nullptr) return true;
    // Checked before any widget is made, so a failed create() leaves exists() false and can be
    // tried again.
    if (gdk_display_get_default() == nullptr) return false;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Pelko console");
    gtk_window_set_default_size(GTK_WINDOW(window_), 900, 420);
    // Closing the console only hides it; it stays attached to the process.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(w);
                       // TRUE stops GTK's default handler, which would destroy the window and
                       // leave window_ and view_ dangling.
                       return TRUE;
                     }),
                     nullptr);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    view_ = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view_), FALSE);
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(view_), TRUE);
    gtk_container_add(GTK_CONTAINER(scroll), view_);
    gtk_container_add(GTK_CONTAINER(window_), scroll);
    gtk_widget_show_all(window_);

    // Lines reach the console from any thread; they are appended on the main thread.
    std::weak_ptr<GtkConsole> weak = weak_from_this();
    listener_ = log::add_listener(log::Level::Trace, [weak](const log::Record& r) {
      // The listener is registered at Trace, so this check decides for each record whether it is
      // shown.
      if (!log::enabled(r.level, r.target)) return;
      // The callback gets its own formatted text, as the record is only borrowed here.
      auto* line = new std::pair<std::weak_ptr<GtkConsole>, std::string>(weak, r.format() + "\n");
      g_idle_add(
          +[](gpointer data) -> gboolean {
            // Takes the pair back from the raw pointer, so it is freed even when the console is
            // gone.
            std::unique_ptr<std::pair<std::weak_ptr<GtkConsole>, std::string>> p(
                static_cast<std::pair<std::weak_ptr<GtkConsole>, std::string>*>(data));
            if (auto self = p->first.lock()) self->append(p->second);
            return G_SOURCE_REMOVE;
          },
          line);
    });
    return true;
  }

  void show() override {
    if (window_ != nullptr) gtk_widget_show_all(window_);
  }
  void hide() override {
    if (window_ != nullptr) gtk_widget_hide(window_);
  }
  bool visible() const override { return window_ != nullptr && gtk_widget_get_visible(window_); }

  std::string text() const override {
    if (view_ == nullptr) return {};
    GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buf, &start, &end);
    gchar* t = gtk_text_buffer_get_text(buf, &start, &end, FALSE);
    std::string out = t != nullptr ? t : "";
    g_free(t);
    return out;
  }

 private:
  void append(const std::string& line) {
    if (view_ == nullptr) return;
    GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buf, &end);
    gtk_text_buffer_insert(buf, &end, line.data(), static_cast<gint>(line.size()));
    int lines = gtk_text_buffer_get_line_count(buf);
    if (lines > kMaxLines) {
      GtkTextIter start, cut;
      gtk_text_buffer_get_start_iter(buf, &start);
      gtk_text_buffer_get_iter_at_line(buf, &cut, lines - kMaxLines);
      gtk_text_buffer_delete(buf, &start, &cut);
    }
    // Deleting text invalidates iterators, so the end is fetched again.
    gtk_text_buffer_get_end_iter(buf, &end);
    GtkTextMark* mark = gtk_text_buffer_create_mark(buf, nullptr, &end, FALSE);
    gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(view_), mark);
    gtk_text_buffer_delete_mark(buf, mark);
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::uint64_t listener_ = 0;
};

}  // namespace

// create() needs a shared_ptr owner for weak_from_this().
std::shared_ptr<Console> make_gtk_console() { return std::make_shared<GtkConsole>(); }

}  // namespace pelko::console
