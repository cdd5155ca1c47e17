#pragma once
// The page's callback channels: the handle the backend gets for a channel reference in a
// command's arguments, and the flow control of byte channels, kept per callback id of the
// current page.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "shell/host.hpp"

namespace nrv::shell {

class Outbox;
class ChannelFlow;
class FlowLedger;

// Bytes of all the page's paced channels together that the window holds for the page (sent and
// not yet taken); a producer on any of them waits while they are at it.
constexpr std::size_t PACED_BYTES_BUDGET = 8 << 20;
// Once the page has taken this much and holds nothing more, the heap is trimmed TRIM_DELAY_MS
// later: the buffers the bytes passed through lie free in the allocator's arenas.
constexpr std::uint64_t TRIM_AFTER_BYTES = 64 << 20;
constexpr unsigned TRIM_DELAY_MS = 1000;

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
    std::shared_ptr<FlowLedger> ledger_;
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, std::weak_ptr<ChannelFlow>> flows_;
    // Callbacks the page has acknowledged on, even before any channel of theirs existed: their
    // channels are paced from the first byte.
    std::unordered_set<std::uint32_t> paced_;
};

}  // namespace nrv::shell
