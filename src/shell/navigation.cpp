#include "shell/navigation.hpp"

#include <cstdio>

namespace nrv::shell {

namespace {

constexpr std::string_view APP_PREFIX = "nrv://app/";

bool is_external_uri(std::string_view uri) {
    return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

}  // namespace

bool is_app_uri(std::string_view uri) {
    return uri.starts_with(APP_PREFIX);
}

NavigationPolicy::NavigationPolicy(std::function<void(const std::string& uri)> open_external)
    : open_external_(std::move(open_external)) {}

void NavigationPolicy::install(WebKitWebContext* context, WebKitWebView* view) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
}

gboolean NavigationPolicy::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // A response the view cannot show would become a download into the user's files; files
        // leave the program only through the backend's own download commands.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = request ? webkit_uri_request_get_uri(request) : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Every other navigation and every new window is refused. A link the user followed to the
    // web or to mail opens in the system's handler instead; a script's own redirect does not.
    bool followed = webkit_navigation_action_get_navigation_type(action) ==
                        WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                    webkit_navigation_action_is_user_gesture(action);
    if (is_external_uri(uri) && followed) open_external(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void NavigationPolicy::open_external(const std::string& uri) {
    if (open_external_) {
        open_external_(uri);
        return;
    }
    GError* raw = nullptr;
    bool opened = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    ErrorRef error(raw);
    if (!opened)
        std::fprintf(stderr, "norvane: could not open %s: %s\n", uri.c_str(),
                     error ? error->message : "unknown error");
}

gboolean NavigationPolicy::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer self) {
    return static_cast<NavigationPolicy*>(self)->decide(decision, type);
}

GtkWidget* NavigationPolicy::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no popups
}

void NavigationPolicy::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);  // e.g. "Download Linked File" of the context menu
}

}  // namespace nrv::shell
