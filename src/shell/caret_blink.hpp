#pragma once
// A focused field's caret stops blinking, lit, after the desktop's gtk-cursor-blink-timeout
// without input, and no caret blinks when the desktop wants no blinking: every blink costs the
// web engine a frame, and the engine itself blinks for as long as a field has the focus.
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
    void hold();
    static gboolean on_event(GtkWidget*, GdkEvent* event, gpointer self);
    static gboolean on_timer(gpointer self);
    static gboolean on_held(gpointer self);

    WebKitWebView* view_;
    GtkSettings* settings_;
    guint timeout_s_ = 0;  // the desktop's blink timeout
    gint64 last_input_us_ = 0;
    guint timer_ = 0;
    guint relight_ = 0;  // the caret's restart after a hold, while it waits
    bool held_ = false;
};

}  // namespace nrv::shell
