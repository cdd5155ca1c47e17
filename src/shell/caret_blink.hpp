#pragma once
// The caret of a field nobody can see (a terminal's input sink) stops blinking after the
// desktop's gtk-cursor-blink-timeout without input, and no caret blinks off for good when the
// desktop wants no blinking: a blinking caret costs the web engine frames at every blink.
#include "shell/gobject.hpp"

namespace nrv::shell {

class CaretBlink {
public:
    // Watches the input `view` receives; lives no longer than the view.
    explicit CaretBlink(WebKitWebView* view);
    ~CaretBlink();
    CaretBlink(const CaretBlink&) = delete;
    CaretBlink& operator=(const CaretBlink&) = delete;

private:
    void on_input();
    void arm(guint seconds);
    void hold_if_unseen();
    static gboolean on_event(GtkWidget*, GdkEvent* event, gpointer self);
    static gboolean on_timer(gpointer self);
    static void on_focus_seen(GObject* view, GAsyncResult* result, gpointer self);

    WebKitWebView* view_;
    GtkSettings* settings_;
    guint timeout_s_ = 0;  // the desktop's blink timeout
    gint64 last_input_us_ = 0;
    guint timer_ = 0;
    bool held_ = false;
    ObjectRef<GCancellable> asking_;  // the question to the page in flight, if any
};

}  // namespace nrv::shell
