#include "shell/window.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace nrv::shell {

namespace {

// The page draws its own title bar. A title bar widget that is never shown keeps GTK's
// client-side frame (its resize edges, and shadows where a compositor draws them) while no
// native title bar takes room; gtk_window_set_decorated(FALSE) would lose the resize edges.
void set_client_side_frame_without_title_bar(GtkWindow* window) {
    GtkWidget* bar = gtk_event_box_new();
    gtk_widget_set_no_show_all(bar, TRUE);
    gtk_window_set_titlebar(window, bar);
}

}  // namespace

MainWindow::MainWindow(const ShellConfig& config, GtkWidget* view)
    : window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))), view_(view) {
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);

    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_resizable(window_, TRUE);
    set_client_side_frame_without_title_bar(window_);
    gtk_window_set_default_size(window_, config.width, config.height);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    set_min_size(config.min_width, config.min_height);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure_event), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
}

MainWindow::~MainWindow() {
    if (geometry_idle_) g_source_remove(geometry_idle_);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
}

std::pair<std::uint32_t, std::uint32_t> MainWindow::inner_size_physical() {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    double s = scale_factor();
    return {static_cast<std::uint32_t>(std::lround(w * s)),
            static_cast<std::uint32_t>(std::lround(h * s))};
}

double MainWindow::scale_factor() {
    return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
}

void MainWindow::set_size(double width, double height) {
    int w = std::max(1, static_cast<int>(std::lround(width)));
    int h = std::max(1, static_cast<int>(std::lround(height)));
    requested_size_ = {w, h};
    gtk_window_resize(window_, w, h);
}

// The minimum is the view's size request: it bounds the content exactly, where the window's
// geometry hints would also count the client-side frame. A lower minimum applies at once (a
// resize below the old one would be clamped otherwise). A higher one waits until the window
// has the size asked for beside it: raised earlier, it makes GTK grow the window to the
// minimum itself, and that growth can overtake the requested size (the window ended at
// 720 by 540 instead of 1100 by 780 leaving mini mode).
void MainWindow::set_min_size(double width, double height) {
    std::pair<int, int> want{std::max(1, static_cast<int>(std::lround(width))),
                             std::max(1, static_cast<int>(std::lround(height)))};
    apply_min({std::min(want.first, min_.first), std::min(want.second, min_.second)});
    pending_min_ = want;
    if (!geometry_idle_)
        geometry_idle_ = g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer self) {
                auto* w = static_cast<MainWindow*>(self);
                w->geometry_idle_ = 0;
                w->apply_pending_min();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
}

void MainWindow::set_always_on_top(bool on) {
    gtk_window_set_keep_above(window_, on);
}

void MainWindow::center() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                              : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0, h = 0;
    if (requested_size_)
        std::tie(w, h) = *requested_size_;
    else
        gtk_window_get_size(window_, &w, &h);
    gtk_window_move(window_, area.x + std::max(0, (area.width - w) / 2),
                    area.y + std::max(0, (area.height - h) / 2));
}

void MainWindow::minimize() {
    gtk_window_iconify(window_);
}

void MainWindow::maximize() {
    requested_maximized_ = true;
    gtk_window_maximize(window_);
}

void MainWindow::unmaximize() {
    requested_maximized_ = false;
    gtk_window_unmaximize(window_);
}

// The window manager confirms a (un)maximize later; until it does, the request is the truth,
// so two quick toggles answer true and then false.
bool MainWindow::is_maximized() {
    return requested_maximized_.value_or(gtk_window_is_maximized(window_));
}

// Deferred to the next turn: the command that asked answers first, and its window is still
// there while it does.
void MainWindow::close() {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer w) {
            gtk_window_close(GTK_WINDOW(w));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(window_), g_object_unref);
}

void MainWindow::start_dragging() {
    if (!press_) return;
    gtk_window_begin_move_drag(window_, static_cast<gint>(press_->button),
                               static_cast<gint>(press_->x_root), static_cast<gint>(press_->y_root),
                               press_->time);
}

void MainWindow::toggle_maximize() {
    if (is_maximized())
        unmaximize();
    else
        maximize();
}

void MainWindow::on_configure(int w, int h) {
    if (requested_size_ && requested_size_->first == w && requested_size_->second == h)
        requested_size_.reset();
    apply_pending_min();
}

void MainWindow::on_state(bool maximized) {
    if (requested_maximized_ == maximized) requested_maximized_.reset();
}

void MainWindow::apply_min(std::pair<int, int> min) {
    if (min == min_) return;
    min_ = min;
    gtk_widget_set_size_request(view_, min.first, min.second);
}

void MainWindow::apply_pending_min() {
    if (!pending_min_ || geometry_idle_) return;
    auto [mw, mh] = *pending_min_;
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    bool fits_now = w >= mw && h >= mh;
    bool resize_will_fit =
        requested_size_ && requested_size_->first >= mw && requested_size_->second >= mh;
    if (!fits_now && resize_will_fit) return;  // after the resize's configure
    apply_min(*pending_min_);
    pending_min_.reset();
}

gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    if (event->type == GDK_BUTTON_PRESS)
        static_cast<MainWindow*>(self)->press_ =
            Press{event->button, event->x_root, event->y_root, event->time};
    return FALSE;
}

gboolean MainWindow::on_button_release(GtkWidget*, GdkEventButton*, gpointer self) {
    // A drag asked for after the button went up would leave the window manager waiting for a
    // release that never comes.
    static_cast<MainWindow*>(self)->press_.reset();
    return FALSE;
}

gboolean MainWindow::on_configure_event(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
    static_cast<MainWindow*>(self)->on_configure(w, h);
    return FALSE;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
        static_cast<MainWindow*>(self)->on_state(event->new_window_state &
                                                 GDK_WINDOW_STATE_MAXIMIZED);
    return FALSE;
}

}  // namespace nrv::shell
