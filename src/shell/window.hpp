#pragma once
// The window "main": a GTK window holding the view, with the page's own title bar, and the
// window operations the backend and the page ask for.
#include <optional>
#include <utility>

#include "shell/gobject.hpp"
#include "shell/host.hpp"
#include "shell/shell.hpp"

namespace nrv::shell {

class MainWindow final : public Window {
public:
    // A new toplevel window holding `view`, not shown yet. GTK owns it: it lives until
    // gtk_widget_destroy, and this object must go first (in the window's "destroy").
    MainWindow(const ShellConfig& config, GtkWidget* view);
    ~MainWindow() override;

    GtkWidget* widget() const { return GTK_WIDGET(window_); }

    std::pair<std::uint32_t, std::uint32_t> inner_size_physical() override;
    double scale_factor() override;
    void set_size(double width, double height) override;
    void set_min_size(double width, double height) override;
    void set_always_on_top(bool on) override;
    void center() override;
    void minimize() override;
    void maximize() override;
    void unmaximize() override;
    bool is_maximized() override;
    void close() override;

    // The page's title bar: moves the window with the button that is pressed on the view.
    void start_dragging();
    void toggle_maximize();

private:
    void on_configure(int w, int h);
    void on_state(bool maximized);
    void apply_min(std::pair<int, int> min);
    void apply_pending_min();

    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_configure_event(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);

    GtkWindow* window_;
    GtkWidget* view_;
    std::pair<int, int> min_{1, 1};
    std::optional<std::pair<int, int>> pending_min_;
    guint geometry_idle_ = 0;
    std::optional<std::pair<int, int>> requested_size_;
    std::optional<bool> requested_maximized_;
    struct Press {
        guint button;
        double x_root, y_root;
        guint32 time;
    };
    std::optional<Press> press_;
};

}  // namespace nrv::shell
