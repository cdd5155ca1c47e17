#include "shell/caret_blink.hpp"

#include <climits>

namespace nrv::shell {

namespace {

// The web engine reads gtk-cursor-blink and gtk-cursor-blink-time but not
// gtk-cursor-blink-timeout: a focused field's caret blinks for as long as it has the focus, and
// each blink keeps the engine drawing frames for a while. The terminal's input sink, an
// invisible field that holds the focus while a terminal is shown, so doubled the cost of a
// window left alone. With gtk-cursor-blink off it is worse: the engine then draws every frame
// while a field has the focus.
//
// A blink time no one waits out instead: the engine shows the caret lit at every focus and
// every move, and then leaves it as it is. Changed while a caret blinks, it leaves that caret as
// it happens to be, lit or not, so a blink is held that way only when the focused field is not
// seen; a seen one blinks on as GTK's own fields do not.
constexpr int STEADY_BLINK_TIME_MS = INT_MAX;

// Asked in a script world of its own, so nothing of the page's scripts runs or sees it.
constexpr const char* CARET_WORLD = "nrv-caret";
constexpr const char* FOCUS_UNSEEN_SCRIPT = R"JS((() => {
  const e = document.activeElement;
  if (!e || e === document.body || e === document.documentElement) return false;
  const box = e.getBoundingClientRect();
  const style = getComputedStyle(e);
  return style.opacity === '0' || style.visibility === 'hidden' || box.width < 1 || box.height < 1;
})())JS";

}  // namespace

CaretBlink::CaretBlink(WebKitWebView* view)
    : view_(view), settings_(gtk_widget_get_settings(GTK_WIDGET(view))) {
    gboolean blink = TRUE;
    gint timeout = 0;
    g_object_get(settings_, "gtk-cursor-blink", &blink, "gtk-cursor-blink-timeout", &timeout,
                 nullptr);
    if (!blink) {
        g_object_set(settings_, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time",
                     STEADY_BLINK_TIME_MS, nullptr);
        return;
    }
    if (timeout <= 0) return;
    timeout_s_ = static_cast<guint>(timeout);
    g_signal_connect(view_, "event", G_CALLBACK(on_event), this);
    on_input();
}

CaretBlink::~CaretBlink() {
    if (timer_) g_source_remove(timer_);
    if (asking_) g_cancellable_cancel(asking_.get());
    g_signal_handlers_disconnect_by_data(view_, this);
}

gboolean CaretBlink::on_event(GtkWidget*, GdkEvent* event, gpointer self) {
    switch (event->type) {
        case GDK_KEY_PRESS:
        case GDK_BUTTON_PRESS:
        case GDK_MOTION_NOTIFY:
        case GDK_SCROLL:
        case GDK_TOUCH_BEGIN:
            static_cast<CaretBlink*>(self)->on_input();
            break;
        default:
            break;
    }
    return FALSE;
}

// Runs for every pointer move: it only notes the time unless a blink is held or asked about.
void CaretBlink::on_input() {
    last_input_us_ = g_get_monotonic_time();
    if (asking_) {
        g_cancellable_cancel(asking_.get());
        asking_.reset();
    }
    if (held_) {
        held_ = false;
        // The desktop's own blink time again.
        gtk_settings_reset_property(settings_, "gtk-cursor-blink-time");
    }
    if (!timer_) arm(timeout_s_);
}

void CaretBlink::arm(guint seconds) {
    timer_ = g_timeout_add_seconds(seconds, on_timer, this);
}

gboolean CaretBlink::on_timer(gpointer self) {
    auto* caret = static_cast<CaretBlink*>(self);
    caret->timer_ = 0;
    const gint64 quiet_s = (g_get_monotonic_time() - caret->last_input_us_) / G_USEC_PER_SEC;
    if (quiet_s >= caret->timeout_s_)
        caret->hold_if_unseen();
    else
        caret->arm(caret->timeout_s_ - static_cast<guint>(quiet_s));
    return G_SOURCE_REMOVE;
}

void CaretBlink::hold_if_unseen() {
    if (held_ || asking_) return;
    asking_.reset(g_cancellable_new());
    webkit_web_view_evaluate_javascript(view_, FOCUS_UNSEEN_SCRIPT, -1, CARET_WORLD, nullptr,
                                        asking_.get(), on_focus_seen, this);
}

// `self` is alive unless the question was cancelled: the destructor and every input cancel it.
void CaretBlink::on_focus_seen(GObject* view, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    JsValueRef value(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
    ErrorRef failed(error);
    if (failed && g_error_matches(failed.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* caret = static_cast<CaretBlink*>(self);
    caret->asking_.reset();
    if (!value || !jsc_value_is_boolean(value.get()) || !jsc_value_to_boolean(value.get())) {
        // A field that is seen, or none: asked again after another quiet spell.
        if (!caret->timer_) caret->arm(caret->timeout_s_);
        return;
    }
    caret->held_ = true;
    g_object_set(caret->settings_, "gtk-cursor-blink-time", STEADY_BLINK_TIME_MS, nullptr);
}

}  // namespace nrv::shell
