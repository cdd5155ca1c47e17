#pragma once
// The page's one door to the backend: the document-start script with this launch's key, and the
// messages it posts (commands, acknowledgements and releases of channels, window moves), each
// checked for our own page and the key, and answered once through the reply the page waits on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/gobject.hpp"
#include "shell/host.hpp"
#include "shell/long_arguments.hpp"

namespace nrv::shell {

class Channels;
class Outbox;
class Replies;

// What the page may ask of the window besides commands; window thread only.
class BridgeWindow {
public:
    virtual WebKitWebView* view() = 0;  // null once the window is gone
    virtual void start_dragging() = 0;
    virtual void toggle_maximize() = 0;

protected:
    ~BridgeWindow() = default;
};

class Bridge {
public:
    // Made on the window thread, which is where answers are handed to the page.
    Bridge(InvokeHandler invoke, Channels& channels, std::shared_ptr<Outbox> outbox,
           BridgeWindow& window);
    ~Bridge();

    // Adds the document-start script with `key` to our pages and takes their messages. The
    // bridge must outlive `content`.
    void install(WebKitUserContentManager* content, std::string key);
    // Takes the long argument texts and argument bytes the page extension sends to `view`.
    void watch(WebKitWebView* view);
    // A new document: texts and invocations of the old one that are still apart are dropped.
    void page_gone();
    // A new document: its page extension gets the count of answers sent (see replies.hpp).
    void page_begun();

    // After the loop: every reply still held is let go.
    void shut_down();

private:
    gboolean on_message(JSCValue* message, WebKitScriptMessageReply* reply);
    void start_invocation(std::string command, std::string args, std::uint64_t reply_id,
                          std::optional<ArgumentBytes> bytes = std::nullopt);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self);
    void invoke_with_long_argument(JSCValue* message, std::string command, std::uint64_t reply_id);
    void start_with_payload(LongArguments::Waiting waiting, std::string payload);
    gboolean on_long_argument(WebKitUserMessage* message);
    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);

    InvokeHandler invoke_;
    Channels& channels_;
    BridgeWindow& window_;
    std::shared_ptr<Replies> replies_;
    LongArguments long_arguments_;
    std::string key_;
};

}  // namespace nrv::shell
