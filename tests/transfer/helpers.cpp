/*
 * Runs a station over a temporary data directory and lets tests observe it from outside. Events
 * sent to the subscribed log wake its waiters, while entry and idle waits poll the station every 5
 * ms. Reopening waits for running work, flushes the index, then swaps in a new station and a new
 * log. The file helpers make repeatable contents and hash them piece by piece, so large files need
 * not fit in memory.
 */
#include "transfer/helpers.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/encoding.hpp"
#include "transfer/entries.hpp"
#include "transfer/opening.hpp"

namespace nrv::transfer::test {

void EventLog::send(nlohmann::ordered_json message) {
    // A message may be a JSON value or a string that already holds JSON text; both end up as a
    // parsed event.
    nlohmann::json parsed = message.is_string() ? nlohmann::json::parse(message.get<std::string>())
                                                : nlohmann::json(message);
    {
        std::lock_guard lk(mu_);
        // Both lists grow under one lock, so the same index in events() and texts() means the same
        // event.
        events_.push_back(std::move(parsed));
        texts_.push_back(message.is_string() ? message.get<std::string>() : message.dump());
    }
    cv_.notify_all();
}

std::vector<nlohmann::json> EventLog::events() const {
    std::lock_guard lk(mu_);
    return events_;
}

std::vector<std::string> EventLog::texts() const {
    std::lock_guard lk(mu_);
    return texts_;
}

std::vector<std::string> EventLog::types(const std::string& about) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
        if (!about.empty()) {
            std::string id;
            if (e.contains("job")) id = e["job"]["id"];
            if (e.contains("entry")) id = e["entry"]["id"];
            if (e.contains("entryId")) id = e["entryId"];
            if (e.contains("batchId")) id = e["batchId"];
            // An event about a job also matches by the entry it belongs to: job j1 with entryId e1
            // is kept for both "j1" and "e1". Where several ids are present, the later checks
            // above win.
            if (id != about && !(e.contains("job") && e["job"]["entryId"] == about)) continue;
        }
        out.push_back(e["type"]);
    }
    return out;
}

bool EventLog::wait(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                    std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    // The predicate runs with mu_ held, so it must use the vector it is given; calling events() or
    // types() on this log from inside would deadlock.
    return cv_.wait_for(lk, limit, [&] { return pred(events_); });
}

StationGround::StationGround(FindSftp find, core::Runtime& r, std::uint64_t quota) : rt(r) {
    attachment->find_sftp = std::move(find);
    // Zero leaves the settings unwritten. Otherwise they are saved before reopen() opens the
    // station on that directory.
    if (quota != 0) {
        TransferSettings s{(data.path() / DEFAULT_STATION_DIR).string(), quota};
        EXPECT_TRUE(save_transfer_settings(data.path(), s));
    }
    reopen();
}

StationGround::~StationGround() {
    if (station) {
        // Interrupt first, so that the wait is for jobs told to stop and not for whole transfers.
        interrupt_at_exit(*station);
        wait_idle(std::chrono::seconds(30));
    }
}

void StationGround::reopen() {
    if (station) {
        // The old station's last changes reach its index before the new one reads it, and
        // nothing of the old one writes after that.
        wait_idle(std::chrono::seconds(30));
        flush_index(*station);
    }
    station = std::make_shared<Station>(open_station(data.path()), rt.executor(), rt.blocking());
    station->attach(attachment);
    {
        std::lock_guard lk(slot.mu);
        slot.station = station;
    }
    // Each reopen starts an empty log, so a pointer copied earlier keeps only the events of the
    // old station.
    log = std::make_shared<EventLog>();
    subscribe(*station, log);
}

fs::path StationGround::dir() const {
    std::lock_guard lk(station->state_mu);
    return station->st.active_dir;
}

nlohmann::json StationGround::snapshot() {
    return nlohmann::json::parse(snapshot_json(*station).dump());
}

nlohmann::json StationGround::entry(const std::string& id) {
    auto snap = snapshot();
    for (auto& e : snap["entries"])
        if (e["id"] == id) return e;
    // Becomes a JSON null, which wait_entry() tests for before it reads the status.
    return nullptr;
}

nlohmann::json StationGround::wait_entry(const std::string& id,
                                         std::initializer_list<const char*> statuses,
                                         std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto e = entry(id);
        if (!e.is_null())
            for (const char* s : statuses)
                if (e["status"] == s) return e;
        // Checked after the look at the entry, so even a zero limit looks once. On timeout the
        // test is marked failed but goes on, with the last entry seen, possibly null.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "entry " << id << " stayed " << e.dump();
            return e;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void StationGround::wait_idle(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (station->live_tasks.load() != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "jobs still running";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void write_file(const fs::path& p, const std::string& bytes, int mode) {
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // chmod, which sets the exact mode whatever the umask.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int mode_of(const fs::path& p) {
    struct stat st {};
    // lstat reports a symlink itself, not its target; -1 means the path could not be examined.
    if (::lstat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // Each byte is bits 11 to 18 of the sum. With seed 0, bytes 0, 1 and 2 are 0, 239 and 222.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 11);
    return s;
}

std::string file_sha256(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    core::Sha256 h;
    std::string buf(1 << 20, '\0');
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually comes up short and ends the loop, so gcount() gives the bytes to
        // hash, not the buffer size.
        h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    auto d = h.finish();
    return core::hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string write_pattern_file(const fs::path& p, std::uint64_t size, unsigned seed) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    core::Sha256 h;
    const std::size_t piece = 1 << 20;
    std::string block = pattern(piece, seed);
    for (std::uint64_t at = 0; at < size; at += piece) {
        // The last piece is cut to fit: a size of 2.5 MiB writes two full pieces and then 524288
        // bytes.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - at));
        // The piece's index replaces the first byte, so the third piece starts with 2 and the file
        // differs from a plain pattern() of the same size.
        block[0] = static_cast<char>(at >> 20);  // no two pieces alike
        out.write(block.data(), static_cast<std::streamsize>(n));
        h.update(std::string_view(block.data(), n));
    }
    auto d = h.finish();
    return core::hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace nrv::transfer::test
