// The window on Linux: GTK 3 and WebKitGTK 4.1.
#include "platform/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "common/failure.h"
#include "platform/handoff.h"
#include "platform/paths.h"

namespace quarvel::platform {
namespace {

// Runs `fn` on the GTK thread. From the GTK thread itself it runs at once.
void post_main(std::function<void()> fn) {
  // The copy lives on the heap because the call may run after this function has returned. GLib
  // calls the destroy notify once the task is done with, and that is the only place the copy is
  // deleted.
  auto* task = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Takes ownership of `error`: the message is copied out before the error is freed, so the caller
// must not touch it afterwards. A null error gives an empty text.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "";
  if (error) g_error_free(error);
  return text;
}

// Whether the desktop prefers dark colours, as the settings portal reports it (1 = dark). GTK 3
// does not follow the portal itself; without a portal the theme's own choice stays.
bool desktop_prefers_dark() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // This call blocks for at most 2000 ms, and run() makes it before the window is shown, so a
  // portal that does not answer delays the start by that long.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr, G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  // The answer is a variant in a variant (older portals) or a variant holding the number.
  GVariant* value = nullptr;
  // Unpacking "(v)" already takes off the outermost variant. An older portal's answer then still
  // holds one, which the loop opens: variant of uint32 1 becomes uint32 1, and the result is true.
  // Each turn drops the outer reference only after the inner one has been obtained.
  g_variant_get(reply, "(v)", &value);
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  const bool dark = value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == 1;
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return dark;
}

}  // namespace

void set_app_id(const std::string&) {
  g_set_prgname(WINDOW_CLASS);
  gdk_set_program_class(WINDOW_CLASS);
}

bool display_available() {
  // GTK is initialised at most once, by whichever call comes first, and the outcome is kept: after
  // a failure later calls go on answering false without another attempt.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = gtk_init_check(nullptr, nullptr); });
  return ok;
}

std::optional<WorkArea> work_area() {
  if (!display_available()) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  // A desktop need not name a primary monitor; the first one in the list then stands in for it.
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  // GDK gives the work area in logical pixels already: the monitor's scale is taken out.
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return WorkArea{area.x, area.y, area.width, area.height, 38};
}

namespace {

GdkMonitor* first_monitor() {
  if (!display_available()) return nullptr;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

}  // namespace

std::optional<ScreenSize> screen_size() {
  // Logical pixels, unlike desktop_metrics(), which multiplies by the monitor's scale.
  GdkMonitor* monitor = first_monitor();
  if (!monitor) return std::nullopt;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  return ScreenSize{geometry.width, geometry.height};
}

std::optional<DesktopMetrics> desktop_metrics() {
  GdkMonitor* monitor = first_monitor();
  if (!monitor) return std::nullopt;
  // GDK speaks logical pixels; a scaled screen has `scale` physical pixels to each.
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle geometry, area;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &area);
  if (geometry.width <= 0 || geometry.height <= 0) return std::nullopt;
  // The work area is given as edges, not as a size, so the origin is added before scaling. With
  // scale 2, a work area of 1920x1040 at (0, 40) and a 1920x1080 screen, this gives top 80, right
  // 3840, bottom 2160, a full size of 3840x2160 and 192 dpi.
  DesktopMetrics m;
  m.work_left = area.x * scale;
  m.work_top = area.y * scale;
  m.work_right = (area.x + area.width) * scale;
  m.work_bottom = (area.y + area.height) * scale;
  m.full_width = geometry.width * scale;
  m.full_height = geometry.height * scale;
  m.dpi = 96 * scale;
  return m;
}

bool message_box(const std::string& title, const std::string& text) {
  if (!display_available()) return false;
  // The text goes in as an argument to "%s", so a percent sign in it is shown and not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Runs a loop of its own until the user answers, so the box also works when run() has not been
  // called.
  gtk_dialog_run(GTK_DIALOG(dialog));
  // Destroying only queues the work of taking the box off the screen. The pending events are
  // handled here because no main loop may follow to do it.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

// The state shared between the GTK thread and the callers of Window. `mu` guards `loaded` and
// `shown`; `window` and `view` are set in run(), cleared in on_destroy and used without the lock,
// so they may be touched on the GTK thread only.
struct Window::Impl {
  WindowSpec spec;
  CallHandler handler;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The address loaded by run(), without a fragment; on_decide_policy compares each navigation
  // with it.
  std::string page_uri;
  JSCContext* kept_context = nullptr;  // GTK thread only

  std::mutex mu;
  std::condition_variable cv;
  bool loaded = false;
  bool shown = false;  // between the window's creation and its closing

  // Runs `fn` on the GTK thread and waits for it. Throws when the window is not (or no longer)
  // running, so no caller waits for a loop that will never turn.
  template <typename T>
  T on_main(std::function<T()> fn) {
    // On the GTK thread waiting would block the very loop that has to run `fn`, so it is called
    // directly.
    if (g_main_context_is_owner(g_main_context_default())) return fn();
    {
      std::lock_guard lock(mu);
      if (!shown) throw Failure("WindowError", "ウィンドウがありません");
    }
    // Shared by this call and the posted task, so it lives until both are finished with it.
    auto answer = std::make_shared<Handoff<T>>();
    post_main([answer, fn] {
      // An exception must not travel through GLib's C frames. It is caught here and handed to the
      // waiting thread instead.
      try {
        answer->give(fn());
      } catch (...) {
        answer->fail(std::current_exception());
      }
    });
    // No time limit is passed: a file dialog stays open as long as the user likes, and the
    // callers' lambdas refer to locals of the waiting thread, which must stay alive until `fn` has
    // run.
    return std::move(*answer->take(std::nullopt));
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // The earlier stages of a load (started, redirected, committed) do not count. Once set,
    // `loaded` is not set back.
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lock(self->mu);
    self->loaded = true;
    self->cv.notify_all();
  }

  // A call from the page arrives as [operation, arguments as JSON text].
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    // Runs on the GTK thread, so a handler that takes long holds up the window. It may keep the
    // reply function and call it later from another thread, because the answer is posted back.
    // That function must be called once for each message: it gives back the references taken here.
    auto* self = static_cast<Impl*>(data);
    // A message of another shape still reaches the handler, with an empty operation and "[]" as
    // arguments, so the page gets its answer from there.
    std::string op, args = "[]";
    if (jsc_value_is_array(value)) {
      JSCValue* first = jsc_value_object_get_property_at_index(value, 0);
      JSCValue* second = jsc_value_object_get_property_at_index(value, 1);
      if (jsc_value_is_string(first)) {
        gchar* s = jsc_value_to_string(first);
        op = s;
        g_free(s);
      }
      if (jsc_value_is_string(second)) {
        gchar* s = jsc_value_to_string(second);
        args = s;
        g_free(s);
      }
      g_object_unref(first);
      g_object_unref(second);
    }
    // WebKit's own reference to the reply lasts only for this signal, while the answer may come
    // later. The context is referenced below for the same reason, as the answer's value is made in
    // it.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    // Replies are made in a script context of this process. Keeping one for the window's life
    // keeps its script engine too, instead of starting and tearing one down around every call.
    if (!self->kept_context) self->kept_context = JSC_CONTEXT(g_object_ref(context));
    g_object_ref(context);
    self->handler(op, args, [reply, context](bool ok, const std::string& text) {
      post_main([reply, context, ok, text] {
        if (ok) {
          JSCValue* answer = jsc_value_new_string(context, text.c_str());
          webkit_script_message_reply_return_value(reply, answer);
          g_object_unref(answer);
        } else {
          webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    });
    // TRUE tells WebKit that the reply is taken care of, also when it has not been sent yet.
    return TRUE;
  }

  void set_zoom(double zoom) {
    // Clamping comes before the comparison, so a step beyond a limit ends as no change: at
    // ZOOM_MAX a further step up is clamped back to ZOOM_MAX, differs by 0 and neither sets nor
    // reports anything. The tolerance of 0.001 does the same for rounding differences.
    zoom = std::clamp(zoom, ZOOM_MIN, ZOOM_MAX);
    if (!view || std::abs(zoom - webkit_web_view_get_zoom_level(view)) < 0.001) return;
    webkit_web_view_set_zoom_level(view, zoom);
    if (spec.zoom_changed) spec.zoom_changed(zoom);
  }

  // Ctrl+wheel zooms the page, as in every desktop program that shows documents.
  static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
    auto* self = static_cast<Impl*>(data);
    const double zoom = webkit_web_view_get_zoom_level(self->view);
    int direction = 0;
    if (event->direction == GDK_SCROLL_UP) direction = 1;
    if (event->direction == GDK_SCROLL_DOWN) direction = -1;
    // Touchpads and fine wheels send deltas in place of a direction. Only the sign of dy counts,
    // with negative meaning up: -0.1 and -3 both zoom in by one step. A purely sideways movement
    // gives 0.
    if (event->direction == GDK_SCROLL_SMOOTH) {
      double dx = 0, dy = 0;
      gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &dx, &dy);
      direction = dy < 0 ? 1 : dy > 0 ? -1 : 0;
    }
    if (direction != 0) self->set_zoom(zoom_step(zoom, direction));
    // With Ctrl held the event is used up even when the zoom stays as it is, so the page does not
    // scroll.
    return TRUE;
  }

  // The page's own menu serves hits; what WebKit adds is for browsing (back, forward, stop,
  // reload, which would reset the page) or for developers. Editing items in text fields stay.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) {
    // Removing an item changes the menu's own list, so the loop walks a copy. The copy is shallow:
    // g_list_free releases its links and leaves the items to the menu.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* i = items; i; i = i->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(i->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
          webkit_context_menu_remove(menu, item);
          break;
        default:
          break;
      }
    }
    g_list_free(items);
    // Separators alone make no menu.
    bool useful = false;
    for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
      useful = useful || !webkit_context_menu_item_is_separator(static_cast<WebKitContextMenuItem*>(i->data));
    }
    // TRUE keeps the menu from opening. A menu of back, a separator and reload is down to the
    // separator by now and is not shown; one with a copy item left returns FALSE and opens.
    return useful ? FALSE : TRUE;
  }

  // The window shows its own page only: a dropped file or a link must not replace it.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // FALSE leaves the decision to WebKit. Responses belong to loads whose navigation was already
    // decided below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string target = uri ? uri : "";
      // A jump within the page differs from `page_uri` only by its fragment and has to pass. A '#'
      // in the file's own path is escaped as %23 in the URI, so the cut does not touch the path.
      if (const auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
      // Reloading would throw away the search and the chosen file: only the first load passes.
      const bool reload = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
      if (target == self->page_uri && !reload) return FALSE;
    }
    // Reached by other addresses, by reloads and by requests for a new window, which have no
    // branch of their own above.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Ctrl+Q closes the window and Ctrl+plus, Ctrl+minus and Ctrl+0 zoom, as in every desktop
  // program; the page never sees these keys.
  static gboolean on_key(GtkWidget* window, GdkEventKey* event, gpointer data) {
    if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
    auto* self = static_cast<Impl*>(data);
    // Both cases of the letter are listed because Shift or Caps Lock changes the key value. '='
    // counts as plus because the two share a key on many layouts, so Ctrl zooms in there without
    // Shift. The keypad sends values of its own.
    switch (event->keyval) {
      case GDK_KEY_q:
      case GDK_KEY_Q:
        // Leads to on_destroy, which ends run(). `window` must not be used after this.
        gtk_widget_destroy(window);
        return TRUE;
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add:
        self->set_zoom(zoom_step(webkit_web_view_get_zoom_level(self->view), 1));
        return TRUE;
      case GDK_KEY_minus:
      case GDK_KEY_KP_Subtract:
        self->set_zoom(zoom_step(webkit_web_view_get_zoom_level(self->view), -1));
        return TRUE;
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
        self->set_zoom(1.0);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    {
      // `shown` goes false first, so that on_main refuses new work from other threads before the
      // loop stops.
      std::lock_guard lock(self->mu);
      self->shown = false;
    }
    // The view is a child of the window and goes with it, so both pointers are cleared together.
    // Work that runs later tests them for null.
    self->window = nullptr;
    self->view = nullptr;
    gtk_main_quit();
  }
};

// Only stores the arguments; no GTK call is made until run().
Window::Window(WindowSpec spec, CallHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->spec = std::move(spec);
  impl_->handler = std::move(handler);
}

// Defined here, where Impl is a complete type, as its unique_ptr needs for deletion.
Window::~Window() = default;

// Builds the view and the window, then blocks in gtk_main() until on_destroy ends it. The calling
// thread is the GTK thread in that time, so the other methods are served from other threads or
// from callbacks.
void Window::run() {
  if (!display_available()) throw Failure("WindowError", "画面（ディスプレイ）を開けません");
  Impl& m = *impl_;
  const WindowSpec& spec = m.spec;
  const std::string storage = spec.storage.string();
  const std::string cache = (spec.storage / "cache").string();
  // Gives the web engine its storage and cache folders under `spec.storage`. The context holds its
  // own reference to the manager, so ours is dropped at once; the same goes for the context and
  // the content manager after the view is made.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", storage.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected before any script of the page runs, so the page can rely on what it defines from its
  // first line, and only in the top frame, not in embedded ones.
  WebKitUserScript* script = webkit_user_script_new(spec.namespace_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the channel is registered, so no message can arrive unheard. The part after
  // "::" selects the channel by name and has to be the same name as BRIDGE_CHANNEL.
  g_signal_connect(content, "script-message-with-reply-received::kelmora", G_CALLBACK(Impl::on_message), &m);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_CHANNEL, nullptr);

  // A steady caret: the web view blinks it for ever (GTK's own boxes stop after a while), which
  // keeps the web process and the window painting twice a second while nothing happens.
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
  // The context and the content manager can be set only while the view is being constructed, hence
  // g_object_new with properties.
  m.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(m.view);
  // The page is the program's own file; it reads nothing else from disk.
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
#ifdef NDEBUG
  // A release build has no developer menu.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, env_value("KELMORA_DEVTOOLS").has_value());
#endif
  // Swipes would go back and forward through a history that a one-page program does not have.
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Asked before the window is shown, so that it is dark from its first painting.
  if (desktop_prefers_dark()) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  // Set on the view directly and not through set_zoom, so the starting zoom is not reported to
  // `zoom_changed` as if the user had chosen it.
  webkit_web_view_set_zoom_level(m.view, std::clamp(spec.zoom, ZOOM_MIN, ZOOM_MAX));
  g_signal_connect(m.view, "context-menu", G_CALLBACK(Impl::on_context_menu), &m);
  g_signal_connect(m.view, "scroll-event", G_CALLBACK(Impl::on_scroll), &m);
  g_signal_connect(m.view, "load-changed", G_CALLBACK(Impl::on_load_changed), &m);
  g_signal_connect(m.view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), &m);

  m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(m.window), spec.title.c_str());
  // The size request acts as the smallest size the user can shrink the window to; the default size
  // below is only where it starts.
  gtk_widget_set_size_request(m.window, spec.min_width, spec.min_height);
  gtk_window_set_default_size(GTK_WINDOW(m.window), spec.width, spec.height);
  // A position counts only when both coordinates are given. It is a request, which the window
  // system may disregard.
  if (spec.x && spec.y) gtk_window_move(GTK_WINDOW(m.window), *spec.x, *spec.y);
  // The container takes over the view's floating reference, so the window owns the view from here
  // on.
  gtk_container_add(GTK_CONTAINER(m.window), GTK_WIDGET(m.view));
  g_signal_connect(m.window, "destroy", G_CALLBACK(Impl::on_destroy), &m);
  g_signal_connect(m.window, "key-press-event", G_CALLBACK(Impl::on_key), &m);

  // Gives null for a path that is not absolute; the window then opens on a blank page.
  gchar* uri = g_filename_to_uri(spec.page.c_str(), nullptr, nullptr);
  // Must be set before the load starts: on_decide_policy compares the first navigation with it and
  // would otherwise refuse the program's own page.
  m.page_uri = uri ? uri : "about:blank";
  g_free(uri);
  webkit_web_view_load_uri(m.view, m.page_uri.c_str());
  gtk_widget_show_all(m.window);
  {
    // Until this point on_main throws for callers on other threads, so they cannot reach a window
    // that is only half built.
    std::lock_guard lock(m.mu);
    m.shown = true;
  }
  gtk_main();
}

// Returns at once when the page has already loaded, and false when the time runs out first. Call
// it from another thread than the GTK one, whose loop has to turn for the load to finish.
bool Window::wait_loaded(double seconds) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return impl_->loaded; });
}

// Works in two steps: on_main only starts the script, and WebKit's callback delivers the result
// later from the GTK loop, while this thread waits on `answer`. It must therefore not be called on
// the GTK thread, where the wait would stop that loop.
std::string Window::evaluate(const std::string& script) {
  auto answer = std::make_shared<Handoff<std::string>>();
  impl_->on_main<bool>([&] {
    // The window may have closed between on_main's check and this moment.
    if (!impl_->view) throw Failure("WindowError", "ウィンドウがありません");
    // The C callback can carry only a plain pointer, so it gets a heap-held share of `answer`.
    // After a timeout here, a late result thus still finds a living object to write to. `hold`
    // deletes the share on each way out of the callback.
    auto* keep = new std::shared_ptr<Handoff<std::string>>(answer);
    webkit_web_view_evaluate_javascript(
        impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Handoff<std::string>>> hold(
              static_cast<std::shared_ptr<Handoff<std::string>>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (!value) {
            (*hold)->fail(std::make_exception_ptr(Failure("ScriptError", take_error(error))));
            return;
          }
          // The result is turned into text as JavaScript's String() does: `1 + 2` gives "3" and a
          // plain object "[object Object]". A script that returns structured data has to make JSON
          // of it itself.
          gchar* text = jsc_value_to_string(value);
          (*hold)->give(text ? text : "");
          g_free(text);
          g_object_unref(value);
        },
        keep);
    return true;
  });
  // The ten seconds cover only the script's run, since on_main has already returned. Giving up
  // does not stop the script.
  std::optional<std::string> text = answer->take(std::chrono::seconds(10));
  if (!text) throw Failure("WindowError", "画面から答えがありません（10 秒）");
  return *text;
}

// False means there is no window to bring forward; the WindowError of on_main is turned into that
// answer here.
bool Window::present() {
  try {
    return impl_->on_main<bool>([this] {
      if (!impl_->window) return false;
      gtk_window_deiconify(GTK_WINDOW(impl_->window));
      gtk_window_present(GTK_WINDOW(impl_->window));
      return true;
    });
  } catch (const Failure&) {
    return false;
  }
}

// Nothing is returned when the user cancels. While the dialog is open it runs a nested loop, so
// other work posted to the GTK thread still gets its turn.
std::optional<std::string> Window::pick_folder(const std::string& title, const std::string& start) {
  return impl_->on_main<std::optional<std::string>>([&]() -> std::optional<std::string> {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), impl_->window ? GTK_WINDOW(impl_->window) : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        "選ぶ", "やめる");
    // Start at home rather than the recent files, which list no folders.
    const std::string folder = start.empty() ? home_folder().string() : os_path(start).string();
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
    std::optional<std::string> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      if (name) chosen = path_text(name);
      g_free(name);
    }
    g_object_unref(dialog);
    return chosen;
  });
}

// Cancelling gives an empty list.
std::vector<std::string> Window::pick_files(
    const std::string& title, const std::vector<std::pair<std::string, std::vector<std::string>>>& filters,
    bool multiple) {
  return impl_->on_main<std::vector<std::string>>([&] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), impl_->window ? GTK_WINDOW(impl_->window) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "選ぶ",
        "やめる");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
    // The filters are offered in the caller's order. The chooser takes over each filter's
    // reference, so none is released here.
    for (const auto& [name, patterns] : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      for (const std::string& p : patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    std::vector<std::string> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* n = names; n; n = n->next) chosen.push_back(path_text(static_cast<char*>(n->data)));
      // Both the list and the names in it belong to the caller of get_filenames; path_text has
      // made its strings from them by now.
      g_slist_free_full(names, g_free);
    }
    g_object_unref(dialog);
    return chosen;
  });
}

// Only asks for a path and writes nothing. The dialog itself asks before an existing file is
// chosen, so the path returned may exist already, with the user's consent to replace it.
std::optional<std::string> Window::save_file(const std::string& title, const std::filesystem::path& folder,
                                             const std::string& name) {
  return impl_->on_main<std::optional<std::string>>([&]() -> std::optional<std::string> {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), impl_->window ? GTK_WINDOW(impl_->window) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "保存",
        "やめる");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    // Fills in a suggested name, for a file that need not exist yet; the user can change it.
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    std::optional<std::string> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
        chosen = path_text(file);
        g_free(file);
      }
    }
    g_object_unref(dialog);
    return chosen;
  });
}

// A missing window shows as the WindowError of on_main, not in the returned text. The length is
// passed in bytes, so the text is not measured by a closing zero.
std::string Window::set_clipboard(const std::string& text) {
  return impl_->on_main<std::string>([&] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Hands the text to a clipboard manager, when there is one, so it outlives the program.
    gtk_clipboard_store(clipboard);
    return std::string();
  });
}

// Destroying the window runs on_destroy, which makes run() return. A second call finds no window
// and does nothing.
void Window::close() {
  try {
    impl_->on_main<bool>([this] {
      if (impl_->window) gtk_widget_destroy(impl_->window);
      return true;
    });
  } catch (const Failure&) {
    // Not shown: nothing to close.
  }
}

bool Window::set_icon(const std::filesystem::path& icon) {
  try {
    return impl_->on_main<bool>([&] {
      if (!impl_->window) return false;
      GError* error = nullptr;
      const bool ok = gtk_window_set_icon_from_file(GTK_WINDOW(impl_->window), icon.c_str(), &error);
      // Called only to free the error: its text is dropped, and the caller learns of the failure
      // from the false result. A null error is fine here.
      take_error(error);
      return ok;
    });
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace quarvel::platform
