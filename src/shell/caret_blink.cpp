#include "shell/caret_blink.hpp"

#include <climits>

namespace nrv::shell {

namespace {

// The web engine reads gtk-cursor-blink and gtk-cursor-blink-time but not
// gtk-cursor-blink-timeout: a focused field's caret blinks for as long as it has the focus, and
// each blink is a frame the engine draws and the window copies. The terminal's input sink, an
// invisible field that holds the focus while a terminal is shown, so doubled the cost of a
// window left alone, and a focused field of a form left open cost as much. With
// gtk-cursor-blink off it is worse: the engine then blinks the caret at every turn of its loop.
//
// A blink time no one waits out instead: the engine starts the caret lit at every focus and
// every move of it, and then leaves it as it is. Changed while a caret blinks, it leaves that
// caret as it happens to be, lit or not; so once it is in place, a caret that can be seen is
// moved by a fiftieth of a pixel and back, each move starting it lit again.
constexpr int STEADY_BLINK_TIME_MS = INT_MAX;

// The new blink time reaches the web process as a message of its own; the caret is moved once
// that has surely arrived, so that it starts lit under the new time rather than the old.
constexpr guint RELIGHT_AFTER_MS = 200;

// Run in a script world of its own: none of the page's scripts runs or sees it. The padding is
// given back two frames later, after the engine has drawn the caret at the moved place; a field
// nobody can see (the terminal's input sink) is left as it is.
constexpr const char* CARET_WORLD = "nrv-caret";
constexpr const char* RELIGHT_SCRIPT = R"JS((() => {
  const e = document.activeElement;
  if (!e || !(typeof e.selectionStart === 'number' || e.isContentEditable)) return;
  const box = e.getBoundingClientRect();
  const style = getComputedStyle(e);
  if (style.opacity === '0' || style.visibility === 'hidden' || box.width < 1 || box.height < 1) return;
  const styled = e.hasAttribute('style');
  const before = e.style.getPropertyValue('padding-left');
  const priority = e.style.getPropertyPriority('padding-left');
  e.style.setProperty('padding-left', 'calc(' + style.paddingLeft + ' + 0.02px)', 'important');
  requestAnimationFrame(() => requestAnimationFrame(() => {
    if (before) e.style.setProperty('padding-left', before, priority);
    else e.style.removeProperty('padding-left');
    if (!styled) e.removeAttribute('style');
  }));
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
    if (relight_) g_source_remove(relight_);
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

// Runs for every pointer move: it only notes the time unless the caret is held.
void CaretBlink::on_input() {
    last_input_us_ = g_get_monotonic_time();
    if (relight_) {
        g_source_remove(relight_);
        relight_ = 0;
    }
    if (held_) {
        held_ = false;
        // The desktop's own blink time again; the caret blinks from its next move on.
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
        caret->hold();
    else
        caret->arm(caret->timeout_s_ - static_cast<guint>(quiet_s));
    return G_SOURCE_REMOVE;
}

void CaretBlink::hold() {
    if (held_) return;
    held_ = true;
    g_object_set(settings_, "gtk-cursor-blink-time", STEADY_BLINK_TIME_MS, nullptr);
    relight_ = g_timeout_add(RELIGHT_AFTER_MS, on_held, this);
}

gboolean CaretBlink::on_held(gpointer self) {
    auto* caret = static_cast<CaretBlink*>(self);
    caret->relight_ = 0;
    webkit_web_view_evaluate_javascript(caret->view_, RELIGHT_SCRIPT, -1, CARET_WORLD, nullptr,
                                        nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

}  // namespace nrv::shell
