/*
 * Matches payloads to invocations by number, whichever side comes first. For an invocation the
 * caller has to try claim() before wait(), because wait() does not look among the texts already
 * kept. A payload enters through arrived() or refused(), which first look for a waiting
 * invocation. order_ holds the same numbers as texts_ in order of arrival, and dropped_ lets
 * wait() turn away an invocation whose text will not come.
 */
#include "shell/long_arguments.hpp"

#include <algorithm>

namespace nrv::shell {

std::optional<std::pair<LongArguments::Waiting, std::string>> LongArguments::arrived(
    std::uint64_t id, std::string text) {
    if (auto it = waiting_.find(id); it != waiting_.end()) {
        auto waiting = std::move(it->second);
        waiting_.erase(it);
        return std::pair(std::move(waiting), std::move(text));
    }
    if (texts_.contains(id)) return std::nullopt;  // the first of two under one number counts
    // With eight texts kept, a ninth evicts the oldest, whose number moves to dropped_.
    if (order_.size() >= MAX_KEPT) {
        texts_.erase(order_.front());
        dropped_.push_back(order_.front());
        order_.pop_front();
        if (dropped_.size() > MAX_DROPPED_KEPT) dropped_.pop_front();
    }
    texts_.emplace(id, std::move(text));
    order_.push_back(id);
    return std::nullopt;
}

std::optional<LongArguments::Waiting> LongArguments::refused(std::uint64_t id) {
    if (auto it = waiting_.find(id); it != waiting_.end()) {
        auto waiting = std::move(it->second);
        waiting_.erase(it);
        return waiting;
    }
    if (texts_.contains(id)) return std::nullopt;  // the first of two under one number counts
    dropped_.push_back(id);
    if (dropped_.size() > MAX_DROPPED_KEPT) dropped_.pop_front();
    return std::nullopt;
}

std::optional<std::string> LongArguments::claim(std::uint64_t id) {
    auto it = texts_.find(id);
    if (it == texts_.end()) return std::nullopt;
    std::string text = std::move(it->second);
    texts_.erase(it);
    // Erasing end() would be undefined; the number is found because it enters and leaves texts_
    // and order_ together.
    order_.erase(std::find(order_.begin(), order_.end(), id));
    return text;
}

bool LongArguments::wait(std::uint64_t id, Waiting waiting) {
    if (waiting_.size() >= MAX_KEPT || waiting_.contains(id) ||
        std::find(dropped_.begin(), dropped_.end(), id) != dropped_.end())
        return false;
    waiting_.emplace(id, std::move(waiting));
    return true;
}

std::vector<LongArguments::Waiting> LongArguments::clear() {
    std::vector<Waiting> out;
    for (auto& [id, w] : waiting_) out.push_back(std::move(w));
    waiting_.clear();
    texts_.clear();
    order_.clear();
    dropped_.clear();
    return out;
}

}  // namespace nrv::shell
