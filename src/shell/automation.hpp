#pragma once
// Automation mode: WebDriver may drive the window. Its session is answered with the main view
// (WebDriver asks for a new one), under the name and version its capabilities are matched on.
#include <functional>
#include <string>

#include "shell/gobject.hpp"

namespace nrv::shell {

class Automation {
public:
    // `view` answers the view a session asks for (null once the window is gone).
    Automation(std::string name, std::string version, std::function<WebKitWebView*()> view);

    // Allows automation on the context and keeps the page repainting for screenshots. It must
    // outlive the context.
    void install(WebKitWebContext* context, WebKitUserContentManager* content);

private:
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);

    std::string name_;
    std::string version_;
    std::function<WebKitWebView*()> view_;
};

}  // namespace nrv::shell
