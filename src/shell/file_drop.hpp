#pragma once
// Files dragged from other programs onto the window. The page cannot see their paths through
// its own drag events, so the shell takes drags that carry a file list (text/uri-list) from
// the view and tells the page as window events:
//   "file-drag-enter" {paths, position}   "file-drag-over" {paths, position}
//   "file-drag-leave" {}                   "file-drop" {paths, position}
// `position` is {x, y} in physical pixels of the view. Other drags (text, the page's own)
// stay with the view.
#include <functional>
#include <string>

#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

namespace nrv::shell {

using FileDropEmit = std::function<void(std::string event, nlohmann::json payload)>;

class FileDrops {
public:
    FileDrops(WebKitWebView* view, FileDropEmit emit);
    ~FileDrops();
    FileDrops(const FileDrops&) = delete;
    FileDrops& operator=(const FileDrops&) = delete;

private:
    static gboolean on_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time,
                              gpointer self);
    static void on_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
    static gboolean on_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
    static void on_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info,
                        guint time, gpointer self);

    bool carries_files(GdkDragContext* ctx) const;
    nlohmann::json position(gint x, gint y) const;

    GtkWidget* view_;
    FileDropEmit emit_;
    // The paths of the drag now over the view (asked for once when it entered); the drop
    // asks again and sends what arrives then.
    bool inside_ = false;
    bool asked_ = false;
    bool dropping_ = false;
    nlohmann::json paths_ = nlohmann::json::array();
    gint x_ = 0, y_ = 0;
};

}  // namespace nrv::shell
