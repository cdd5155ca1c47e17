#pragma once
// The page's callback channels: the handle the backend gets for a channel reference in a
// command's arguments, and the flow control of byte channels, kept per callback id of the
// current page.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "shell/host.hpp"

namespace nrv::shell {

class Outbox;
class ChannelFlow;

class Channels {
public:
    explicit Channels(std::shared_ptr<Outbox> outbox);
    ~Channels();

    // Any thread: the channel behind a reference ("__NRV_CHANNEL__:<callback id>"), or null
    // when the value is not one.
    ChannelPtr from_reference(const nlohmann::json& ref);

    // Window thread, from the page's messages.
    void acknowledge(std::uint32_t callback, std::uint64_t bytes);
    void release(std::uint32_t callback);
    // The page went away (a new document, or its process ended): its channels can no longer
    // deliver, and producers waiting on them go on.
    void page_gone();

private:
    // The flow state of a channel of the current page, shared by all its handles.
    std::shared_ptr<ChannelFlow> flow_for(std::uint32_t callback);

    std::shared_ptr<Outbox> outbox_;
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, std::weak_ptr<ChannelFlow>> flows_;
    // Callbacks the page has acknowledged on, even before any channel of theirs existed: their
    // channels are paced from the first byte.
    std::unordered_set<std::uint32_t> paced_;
};

}  // namespace nrv::shell
