#include "shell/channels.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <list>
#include <string_view>
#include <thread>
#include <vector>

#include <glib.h>

#include <nlohmann/json.hpp>

#include "core/memory.hpp"
#include "shell/outbox.hpp"
#include "shell/shell.hpp"

namespace nrv::shell {

// The flow-control state of the current page's channels. Bytes count from a channel's
// creation; the page's acknowledgements count the bytes it has taken, whatever order the
// messages reached it in. A producer waits while its own channel holds its limit, and also while
// the page's paced channels together hold PACED_BYTES_BUDGET: however many streams flood at once,
// the window then holds about that much of their output for the page (and the page about that
// much to take in), and the rest stays with the producers, which stop reading their source.
class FlowLedger : public std::enable_shared_from_this<FlowLedger> {
public:
    std::mutex mutex;
    // Unacknowledged bytes of the paced channels that were not let go.
    std::uint64_t outstanding = 0;
    // Bytes acknowledged since the heap was last trimmed, and whether a trim is due.
    std::uint64_t taken_since_trim = 0;
    bool trim_armed = false;
    struct Waiter {
        std::weak_ptr<ChannelFlow> flow;
        std::size_t limit;
        std::function<void()> ready;
    };
    std::list<Waiter> waiters;  // in the order they came

    // Under `mutex`: takes out the waiters that may go on now. Their flows come along, so that
    // none is destroyed (which takes `mutex`) before the caller has let go of it.
    void take_ready(std::vector<std::function<void()>>& ready,
                    std::vector<std::shared_ptr<ChannelFlow>>& keep);
    // Under `mutex`, on the window thread: once the page has taken a large amount and holds
    // nothing any more, the memory those bytes used goes back to the system a moment later.
    void maybe_trim();
};

class ChannelFlow : public std::enable_shared_from_this<ChannelFlow> {
public:
    explicit ChannelFlow(std::shared_ptr<FlowLedger> ledger) : ledger_(std::move(ledger)) {}
    ~ChannelFlow() {
        std::vector<std::function<void()>> ready;
        std::vector<std::shared_ptr<ChannelFlow>> keep;
        {
            std::lock_guard lock(ledger_->mutex);
            if (counted()) ledger_->outstanding -= unacknowledged_;
            ledger_->take_ready(ready, keep);
        }
        for (auto& fn : ready) fn();
    }

    void sent(std::size_t bytes) {
        std::lock_guard lock(ledger_->mutex);
        unacknowledged_ += bytes;
        if (counted()) ledger_->outstanding += bytes;
    }
    bool released() const {
        std::lock_guard lock(ledger_->mutex);
        return released_;
    }
    void when_writable(std::size_t limit, std::function<void()> ready) {
        {
            std::lock_guard lock(ledger_->mutex);
            if (!may_go(limit)) {
                ledger_->waiters.push_back({weak_from_this(), limit, std::move(ready)});
                return;
            }
        }
        ready();
    }
    // From now on a producer waits while too much is unacknowledged.
    void pace() {
        std::lock_guard lock(ledger_->mutex);
        pace_locked();
    }
    void acknowledge(std::uint64_t bytes) {
        std::vector<std::function<void()>> ready;
        std::vector<std::shared_ptr<ChannelFlow>> keep;
        {
            std::lock_guard lock(ledger_->mutex);
            pace_locked();
            const auto taken = std::min<std::uint64_t>(bytes, unacknowledged_);
            unacknowledged_ -= taken;
            if (!released_) {
                ledger_->outstanding -= taken;
                ledger_->taken_since_trim += taken;
            }
            ledger_->take_ready(ready, keep);
            ledger_->maybe_trim();
        }
        for (auto& fn : ready) fn();
    }
    // Nothing sent from now on reaches the page; every waiter goes on.
    void release() {
        std::vector<std::function<void()>> ready;
        std::vector<std::shared_ptr<ChannelFlow>> keep;
        {
            std::lock_guard lock(ledger_->mutex);
            if (counted()) ledger_->outstanding -= unacknowledged_;
            released_ = true;
            ledger_->take_ready(ready, keep);
        }
        for (auto& fn : ready) fn();
    }

private:
    friend class FlowLedger;
    // Under the ledger's mutex.
    bool counted() const { return paced_ && !released_; }
    void pace_locked() {
        if (paced_) return;
        paced_ = true;
        if (!released_) ledger_->outstanding += unacknowledged_;
    }
    bool may_go(std::size_t limit) const {
        return !counted() || (unacknowledged_ < limit && ledger_->outstanding < PACED_BYTES_BUDGET);
    }

    std::shared_ptr<FlowLedger> ledger_;
    std::uint64_t unacknowledged_ = 0;
    bool paced_ = false;
    bool released_ = false;
};

void FlowLedger::take_ready(std::vector<std::function<void()>>& ready,
                            std::vector<std::shared_ptr<ChannelFlow>>& keep) {
    for (auto it = waiters.begin(); it != waiters.end();) {
        auto flow = it->flow.lock();
        if (flow && !flow->may_go(it->limit)) {
            keep.push_back(std::move(flow));
            ++it;
            continue;
        }
        ready.push_back(std::move(it->ready));
        if (flow) keep.push_back(std::move(flow));
        it = waiters.erase(it);
    }
}

void FlowLedger::maybe_trim() {
    if (outstanding > 0 || taken_since_trim < TRIM_AFTER_BYTES || trim_armed) return;
    trim_armed = true;
    // A moment later, so that the buffers of the last deliveries are freed too; and off the
    // window thread, since walking every arena of a large heap takes a while.
    auto* weak = new std::weak_ptr<FlowLedger>(weak_from_this());
    g_timeout_add_full(
        G_PRIORITY_DEFAULT_IDLE, TRIM_DELAY_MS,
        [](gpointer data) -> gboolean {
            if (auto self = static_cast<std::weak_ptr<FlowLedger>*>(data)->lock()) {
                std::lock_guard lock(self->mutex);
                self->trim_armed = false;
                if (self->outstanding == 0) {
                    self->taken_since_trim = 0;
                    std::thread([] { core::release_free_memory(); }).detach();
                }
            }
            return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<FlowLedger>*>(data); });
}

namespace {

class ChannelImpl final : public Channel {
public:
    ChannelImpl(std::weak_ptr<Outbox> outbox, std::uint64_t generation, std::uint32_t callback,
                std::shared_ptr<ChannelFlow> flow)
        : outbox_(std::move(outbox)),
          generation_(generation),
          callback_(callback),
          flow_(std::move(flow)) {}

    std::uint64_t id() const override { return callback_; }
    void send(nlohmann::ordered_json message) override {
        std::lock_guard lock(mutex_);
        auto outbox = live();
        if (!outbox) return;
        nlohmann::ordered_json value;
        value["index"] = next_++;
        value["message"] = std::move(message);
        outbox->deliver(generation_, message_item(callback_, value));
    }
    void send_bytes(std::string bytes) override {
        std::lock_guard lock(mutex_);
        auto outbox = live();
        if (!outbox) return;
        flow_->sent(bytes.size());
        outbox->deliver_bytes(generation_, callback_, next_++, std::move(bytes));
    }
    void end() override {
        std::lock_guard lock(mutex_);
        auto outbox = live();
        if (!outbox) return;
        ended_ = true;
        nlohmann::ordered_json marker;
        marker["index"] = next_;
        marker["end"] = true;
        outbox->deliver(generation_, message_item(callback_, marker));
    }

    bool is_open() const override {
        std::lock_guard lock(mutex_);
        return live() != nullptr;
    }
    void when_writable(std::size_t limit_bytes, std::function<void()> ready) override {
        flow_->when_writable(limit_bytes, std::move(ready));
    }

private:
    // Null once ended, once the shell is gone, once the page let the callback go, or once the
    // page that made the channel went away.
    std::shared_ptr<Outbox> live() const {
        if (ended_ || flow_->released()) return nullptr;
        auto outbox = outbox_.lock();
        if (!outbox || outbox->generation() != generation_) return nullptr;
        return outbox;
    }

    std::weak_ptr<Outbox> outbox_;
    std::uint64_t generation_;
    std::uint32_t callback_;
    std::shared_ptr<ChannelFlow> flow_;
    mutable std::mutex mutex_;
    std::uint64_t next_ = 0;
    bool ended_ = false;
};

}  // namespace

Channels::Channels(std::shared_ptr<Outbox> outbox)
    : outbox_(std::move(outbox)), ledger_(std::make_shared<FlowLedger>()) {}
Channels::~Channels() = default;

ChannelPtr Channels::from_reference(const nlohmann::json& ref) {
    if (!ref.is_string()) return nullptr;
    const auto& text = ref.get_ref<const std::string&>();
    if (!text.starts_with(CHANNEL_REFERENCE_PREFIX)) return nullptr;
    std::string_view digits = std::string_view(text).substr(CHANNEL_REFERENCE_PREFIX.size());
    if (digits.empty() || digits.size() > 10 || digits.front() == '0') return nullptr;
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size() || id > 0xffffffffu)
        return nullptr;
    auto callback = static_cast<std::uint32_t>(id);
    return std::make_shared<ChannelImpl>(outbox_, outbox_->generation(), callback,
                                         flow_for(callback));
}

std::shared_ptr<ChannelFlow> Channels::flow_for(std::uint32_t callback) {
    std::lock_guard lock(mutex_);
    for (auto it = flows_.begin(); it != flows_.end();)
        it = it->second.expired() ? flows_.erase(it) : std::next(it);
    auto& slot = flows_[callback];
    auto flow = slot.lock();
    if (!flow || flow->released()) {
        flow = std::make_shared<ChannelFlow>(ledger_);
        if (paced_.contains(callback)) flow->pace();
        slot = flow;
    }
    return flow;
}

void Channels::acknowledge(std::uint32_t callback, std::uint64_t bytes) {
    std::shared_ptr<ChannelFlow> flow;
    {
        std::lock_guard lock(mutex_);
        paced_.insert(callback);
        auto it = flows_.find(callback);
        if (it != flows_.end()) flow = it->second.lock();
    }
    if (flow) flow->acknowledge(bytes);
}

void Channels::release(std::uint32_t callback) {
    std::shared_ptr<ChannelFlow> flow;
    {
        std::lock_guard lock(mutex_);
        paced_.erase(callback);
        auto it = flows_.find(callback);
        if (it == flows_.end()) return;
        flow = it->second.lock();
        flows_.erase(it);
    }
    if (flow) flow->release();
}

void Channels::page_gone() {
    std::unordered_map<std::uint32_t, std::weak_ptr<ChannelFlow>> flows;
    {
        std::lock_guard lock(mutex_);
        flows.swap(flows_);
        paced_.clear();
    }
    for (auto& [id, weak] : flows)
        if (auto flow = weak.lock()) flow->release();
}

}  // namespace nrv::shell
