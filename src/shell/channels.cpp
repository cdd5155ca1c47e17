#include "shell/channels.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/outbox.hpp"
#include "shell/shell.hpp"

namespace nrv::shell {

// The flow-control state of one channel of the current page, shared by every handle the backend
// holds on it. Bytes count from the channel's creation; the page's acknowledgements count the
// bytes it has taken, whatever order the messages reached it in.
class ChannelFlow {
public:
    void sent(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        unacknowledged_ += bytes;
    }
    bool released() const {
        std::lock_guard lock(mutex_);
        return released_;
    }
    void when_writable(std::size_t limit, std::function<void()> ready) {
        {
            std::lock_guard lock(mutex_);
            if (!released_ && paced_ && unacknowledged_ >= limit) {
                waiters_.emplace_back(limit, std::move(ready));
                return;
            }
        }
        ready();
    }
    // From now on a producer waits while too much is unacknowledged.
    void pace() {
        std::lock_guard lock(mutex_);
        paced_ = true;
    }
    void acknowledge(std::uint64_t bytes) {
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard lock(mutex_);
            paced_ = true;
            unacknowledged_ -= std::min<std::uint64_t>(bytes, unacknowledged_);
            for (auto it = waiters_.begin(); it != waiters_.end();) {
                if (unacknowledged_ < it->first) {
                    ready.push_back(std::move(it->second));
                    it = waiters_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& fn : ready) fn();
    }
    // Nothing sent from now on reaches the page; every waiter goes on.
    void release() {
        std::vector<std::pair<std::size_t, std::function<void()>>> ready;
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            ready.swap(waiters_);
        }
        for (auto& [limit, fn] : ready) fn();
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t unacknowledged_ = 0;
    bool paced_ = false;
    bool released_ = false;
    std::vector<std::pair<std::size_t, std::function<void()>>> waiters_;
};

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
        outbox->deliver(generation_, bytes_item(callback_, next_++, bytes));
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

Channels::Channels(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}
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
        flow = std::make_shared<ChannelFlow>();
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
