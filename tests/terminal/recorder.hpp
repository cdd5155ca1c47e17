#pragma once
// A terminal's two channels as a test sees them: every byte and every event, in order, with
// waits bounded so that a broken terminal fails the test instead of hanging it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "terminal/channel.hpp"

namespace nrv::terminal::testing {

// Generous: on a machine shared with other work the kernel has been seen to leave a process of the
// server's login session unscheduled for half a minute at a time, and one command may meet several
// such stalls (sshd's session process, the shell, a child of the shell).
constexpr auto WAIT_LIMIT = std::chrono::seconds(180);

// The state lives apart from the Recorder so that a terminal that outlives its test's
// Recorder still sends into something valid.
struct RecorderState {
    std::mutex mu_;
    std::condition_variable cv_;
    std::string bytes_;
    std::vector<nlohmann::ordered_json> events_;
    std::vector<std::string> event_texts_;
    std::size_t data_messages_ = 0;
    std::size_t max_message_ = 0;
    bool refuse_data_ = false;
    // Flow control as a page does it: once paced, output counts as outstanding until
    // acknowledged, and producers asking for room wait while `limit` or more is outstanding.
    bool paced_ = false;
    std::size_t outstanding_ = 0;
    std::vector<std::pair<std::size_t, std::function<void()>>> waiters_;
};

class Recorder {
public:
    class Channel final : public TerminalChannel {
    public:
        Channel(std::shared_ptr<RecorderState> r, bool data) : r_(std::move(r)), data_(data) {}
        bool send_bytes(std::string bytes) override {
            std::lock_guard lk(r_->mu_);
            if (data_ && r_->refuse_data_) return false;
            r_->bytes_ += bytes;
            if (data_ && r_->paced_) r_->outstanding_ += bytes.size();
            ++r_->data_messages_;
            r_->max_message_ = std::max(r_->max_message_, bytes.size());
            r_->cv_.notify_all();
            return true;
        }
        bool send_json(const nlohmann::ordered_json& message) override {
            std::lock_guard lk(r_->mu_);
            r_->events_.push_back(message);
            r_->event_texts_.push_back(message.dump());
            r_->cv_.notify_all();
            return true;
        }
        void when_writable(std::size_t limit, std::function<void()> ready) override {
            {
                std::lock_guard lk(r_->mu_);
                if (data_ && r_->paced_ && r_->outstanding_ >= limit) {
                    r_->waiters_.emplace_back(limit, std::move(ready));
                    r_->cv_.notify_all();
                    return;
                }
            }
            ready();
        }

    private:
        std::shared_ptr<RecorderState> r_;
        bool data_;
    };

    Recorder()
        : s_(std::make_shared<RecorderState>()),
          data_(std::make_shared<Channel>(s_, true)),
          control_(std::make_shared<Channel>(s_, false)) {}

    std::shared_ptr<Channel> data() const { return data_; }
    std::shared_ptr<Channel> control() const { return control_; }
    void refuse_data() {
        std::lock_guard lk(mu_);
        refuse_data_ = true;
    }

    void pace() {
        std::lock_guard lk(mu_);
        s_->paced_ = true;
    }
    // Takes everything sent so far, as a page whose widget has caught up.
    void acknowledge_all() {
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard lk(mu_);
            s_->outstanding_ = 0;
            for (auto& w : s_->waiters_) ready.push_back(std::move(w.second));
            s_->waiters_.clear();
        }
        for (auto& fn : ready) fn();
    }
    // Keeps taking the output, as a page whose widget keeps up, until `needle` has arrived.
    bool acknowledge_until_output(const std::string& needle) {
        const auto give_up = std::chrono::steady_clock::now() + WAIT_LIMIT;
        for (;;) {
            acknowledge_all();
            std::unique_lock lk(mu_);
            if (cv_.wait_for(lk, std::chrono::milliseconds(5),
                             [&] { return bytes_.find(needle) != std::string::npos; }))
                return true;
            if (std::chrono::steady_clock::now() >= give_up) return false;
        }
    }
    // Waits until the terminal is held back (it asked for room and waits for the page) or
    // `needle` has arrived; true when either happened.
    bool wait_held_or_output(const std::string& needle) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, WAIT_LIMIT, [&] {
            return !s_->waiters_.empty() || bytes_.find(needle) != std::string::npos;
        });
    }
    bool has_output(const std::string& needle) const {
        std::lock_guard lk(mu_);
        return bytes_.find(needle) != std::string::npos;
    }
    std::size_t output_size() const {
        std::lock_guard lk(mu_);
        return bytes_.size();
    }
    bool wait_output_size(std::size_t n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, WAIT_LIMIT, [&] { return bytes_.size() >= n; });
    }

    bool wait_output(const std::string& needle) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, WAIT_LIMIT,
                            [&] { return bytes_.find(needle) != std::string::npos; });
    }
    bool wait_output_count(const std::string& needle, std::size_t n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, WAIT_LIMIT, [&] { return count(bytes_, needle) >= n; });
    }
    bool wait_event(const std::string& type) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, WAIT_LIMIT, [&] {
            for (auto& e : events_)
                if (e["type"] == type) return true;
            return false;
        });
    }
    std::string output() const {
        std::lock_guard lk(mu_);
        return bytes_;
    }
    std::vector<nlohmann::ordered_json> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    std::vector<std::string> event_texts() const {
        std::lock_guard lk(mu_);
        return event_texts_;
    }
    std::vector<std::string> event_types() const {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (auto& e : events_) out.push_back(e["type"].get<std::string>());
        return out;
    }
    std::size_t data_messages() const {
        std::lock_guard lk(mu_);
        return data_messages_;
    }
    std::size_t max_message() const {
        std::lock_guard lk(mu_);
        return max_message_;
    }

    static std::size_t count(const std::string& hay, const std::string& needle) {
        std::size_t n = 0;
        for (auto p = hay.find(needle); p != std::string::npos;
             p = hay.find(needle, p + needle.size()))
            ++n;
        return n;
    }

private:
    std::shared_ptr<RecorderState> s_;
    std::mutex& mu_ = s_->mu_;
    std::condition_variable& cv_ = s_->cv_;
    std::string& bytes_ = s_->bytes_;
    std::vector<nlohmann::ordered_json>& events_ = s_->events_;
    std::vector<std::string>& event_texts_ = s_->event_texts_;
    std::size_t& data_messages_ = s_->data_messages_;
    std::size_t& max_message_ = s_->max_message_;
    bool& refuse_data_ = s_->refuse_data_;
    std::shared_ptr<Channel> data_;
    std::shared_ptr<Channel> control_;
};

}  // namespace nrv::terminal::testing
