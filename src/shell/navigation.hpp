#pragma once
// Where the view may go: our own documents only. Links to the web or to mail that the user
// followed open in the system's handler; every other navigation, new window and download is
// refused.
#include <functional>
#include <string>
#include <string_view>

#include "shell/gobject.hpp"

namespace nrv::shell {

// Our own pages, as a user script's allow list names them.
inline constexpr const char* APP_URI_PATTERN = "nrv://app/*";

bool is_app_uri(std::string_view uri);

class NavigationPolicy {
public:
    // `open_external` opens an http, https or mailto link; empty: the system's default handler.
    explicit NavigationPolicy(std::function<void(const std::string& uri)> open_external);

    // Connects the policy to the view and its context; it must outlive both.
    void install(WebKitWebContext* context, WebKitWebView* view);

private:
    gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void open_external(const std::string& uri);

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);

    std::function<void(const std::string& uri)> open_external_;
};

}  // namespace nrv::shell
