/*
 * Lets a WebDriver session drive the window that already exists. install() opens the web context
 * to automation and adds the paint ticker to our pages; when a session starts, it is told the
 * application's name and version, and its requests for a web view are answered by calling `view_`.
 * The object itself is the user data of both signal handlers, so it has to stay at the same
 * address for as long as they can fire.
 */
#include "shell/automation.hpp"

#include <cstdio>

#include "shell/navigation.hpp"
#include "shell/paint_ticker.hpp"

namespace nrv::shell {

Automation::Automation(std::string name, std::string version, std::function<WebKitWebView*()> view)
    : name_(std::move(name)), version_(std::move(version)), view_(std::move(view)) {}

void Automation::install(WebKitWebContext* context, WebKitUserContentManager* content) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);

    const std::string ticker(paint_ticker_script());
    // The list ends in a null because the call takes no length; it keeps the ticker out of pages
    // at other addresses.
    const gchar* allow[] = {APP_URI_PATTERN, nullptr};
    UserScriptRef paint(webkit_user_script_new(ticker.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow,
                                               nullptr));
    webkit_user_content_manager_add_script(content, paint.get());
}

void Automation::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       gpointer self) {
    auto* automation = static_cast<Automation*>(self);
    unsigned major = 0, minor = 0, micro = 0;
    // sscanf stops at the first part that does not match, and the numbers not reached keep their
    // 0: "1.4" gives 1, 4, 0.
    std::sscanf(automation->version_.c_str(), "%u.%u.%u", &major, &minor, &micro);
    ApplicationInfoRef info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), automation->name_.c_str());
    webkit_application_info_set_version(info.get(), static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* Automation::on_create_web_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<Automation*>(self)->view_();
}

}  // namespace nrv::shell
