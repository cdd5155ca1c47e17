#pragma once
// What the page hands over beside its invocations (see page_extension.cpp): a long argument
// text, or the bytes of one argument given as a Uint8Array (maybe well before the invocation
// that takes them); and the invocations waiting for theirs. A payload and its invocation may arrive
// in either order; a payload no invocation claims is dropped once newer ones crowd it out, and
// nothing survives a new document. Window thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nrv::shell {

class LongArguments {
public:
    // What an invocation that came before its text needs to start once the text is there.
    struct Waiting {
        std::string command;
        std::uint64_t reply_id = 0;
        // Set when the payload is the bytes of this argument of `args`; else the payload is the
        // whole argument text.
        std::optional<std::string> bytes_for;
        std::string args;
    };

    // Texts kept unclaimed, and invocations kept waiting, at most.
    static constexpr std::size_t MAX_KEPT = 8;
    // Numbers of texts crowded out that are remembered, so their invocations are refused
    // rather than left waiting.
    static constexpr std::size_t MAX_DROPPED_KEPT = 64;

    // The text sent under `id`: the invocation that was waiting for it, with the text, or
    // nothing (the text is kept for its invocation).
    std::optional<std::pair<Waiting, std::string>> arrived(std::uint64_t id, std::string text);
    // The text sent under `id` could not be taken: the invocation that was waiting for it, or
    // nothing (the invocation is refused when it comes, as for a text crowded out).
    std::optional<Waiting> refused(std::uint64_t id);
    // The text sent under `id`, taken, or nothing when it has not arrived.
    std::optional<std::string> claim(std::uint64_t id);
    // Keeps the invocation until its text arrives; false when too many wait already, or when
    // its text came and was crowded out.
    bool wait(std::uint64_t id, Waiting waiting);
    // A new document: every text goes; the invocations still waiting are handed back.
    std::vector<Waiting> clear();

private:
    std::unordered_map<std::uint64_t, std::string> texts_;
    std::deque<std::uint64_t> order_;    // unclaimed texts, oldest first
    std::deque<std::uint64_t> dropped_;  // texts crowded out, oldest first
    std::unordered_map<std::uint64_t, Waiting> waiting_;
};

}  // namespace nrv::shell
