#include "sftp/reader.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "core/async.hpp"

namespace nrv::sftp {

struct FileReader::Slot {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::mutex mu;
    std::optional<std::expected<Reply, Error>> answer;
    core::OneShot done;
};

FileReader::FileReader(std::shared_ptr<Client> client, std::string handle, std::uint64_t offset,
                       std::uint64_t end, std::size_t window, std::size_t max_chunk,
                       std::uint64_t expected_end)
    : client_(std::move(client)),
      handle_(std::move(handle)),
      next_offset_(offset),
      end_(end),
      expected_end_(expected_end),
      window_(window == 0 ? 1 : window),
      chunk_(max_chunk == 0 ? client_->read_chunk_bytes()
                            : std::min(max_chunk, client_->read_chunk_bytes())),
      pool_(std::make_shared<BodyPool>(window_)) {}

FileReader::~FileReader() = default;

std::shared_ptr<FileReader::Slot> FileReader::ask(std::uint64_t offset, std::uint32_t length) {
    auto slot = std::make_shared<Slot>();
    slot->offset = offset;
    slot->length = length;
    client_->start_read(
        handle_, offset, length,
        [slot](std::expected<Reply, Error> r) {
            {
                std::lock_guard lk(slot->mu);
                slot->answer = std::move(r);
            }
            slot->done.set();
        },
        pool_);
    return slot;
}

void FileReader::fill() {
    while (!at_end_ && slots_.size() < window_ && next_offset_ < end_) {
        // Past the expected end one READ goes at a time, the one that answers the end: a file
        // that has not grown costs no READ beyond it, and one that has opens the window again.
        if (next_offset_ >= expected_end_ && !slots_.empty() &&
            slots_.back()->offset >= expected_end_)
            break;
        std::uint64_t n = std::min<std::uint64_t>(chunk_, end_ - next_offset_);
        if (next_offset_ < expected_end_) n = std::min(n, expected_end_ - next_offset_);
        slots_.push_back(ask(next_offset_, static_cast<std::uint32_t>(n)));
        next_offset_ += n;
    }
}

asio::awaitable<std::expected<Chunk, Error>> FileReader::next() {
    fill();
    if (slots_.empty()) co_return Chunk{};
    auto head = std::move(slots_.front());
    slots_.pop_front();
    co_await head->done.wait();
    std::expected<Reply, Error> reply = [&] {
        std::lock_guard lk(head->mu);
        return std::move(*head->answer);
    }();
    if (!reply) co_return std::unexpected(reply.error());
    Chunk chunk;
    if (reply->type == FXP_DATA) {
        // The data's own length, then the data: taken where it lies.
        Client::Cursor c{reply->body};
        std::uint32_t n = c.u32();
        if (!c.ok || n > reply->body.size() - 4)
            co_return std::unexpected(Error{0, "the SFTP server sent malformed data"});
        if (n > head->length)
            co_return std::unexpected(
                Error{0, "the SFTP server sent more data than was asked for"});
        chunk.storage = std::move(reply->body);
        chunk.begin = 4;
        chunk.size = n;
        chunk.pool = pool_;
    } else {
        auto data = Client::expect_data(*reply, head->length);
        if (!data) co_return std::unexpected(data.error());
        chunk.size = data->size();
        chunk.storage = std::move(*data);
    }
    if (chunk.empty()) {
        // The end of the file: whatever else is in flight lies beyond it.
        at_end_ = true;
        slots_.clear();
        co_return std::move(chunk);
    }
    if (head->offset >= expected_end_) expected_end_ = TO_END;  // the file grew
    if (chunk.size < head->length) {
        // A short answer before the end: ask for the rest first, ahead of what is in flight.
        slots_.push_front(
            ask(head->offset + chunk.size, head->length - static_cast<std::uint32_t>(chunk.size)));
    }
    co_return std::move(chunk);
}

// Every member but the outcome is touched on the link's thread only, where the answers arrive
// and the next requests are started.
struct WholeFileRead::Run : std::enable_shared_from_this<Run> {
    std::shared_ptr<Client> client;
    std::string handle;
    std::uint64_t expected = 0;
    std::uint64_t limit = 0;
    std::size_t chunk = 0;
    // The READs asked at once (the bytes expected, then the one beyond), in file order.
    struct Asked {
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
        std::optional<std::expected<Reply, Error>> answer;
    };
    std::vector<Asked> asked;
    std::size_t answered = 0;
    Result out;

    std::mutex mu;
    std::optional<Result> outcome;
    core::OneShot done;

    void start(const std::string& path) {
        if (auto v = Client::check_path(path); !v) return finish(Failed::open, v.error());
        std::string p;
        Client::put_string(p, path);
        Client::put_u32(p, FXF_READ);
        Client::put_u32(p, 0);  // no attributes
        client->start_request(FXP_OPEN, std::move(p),
                              [self = shared_from_this()](std::expected<Reply, Error> r) {
                                  self->on_open(std::move(r));
                              });
    }

    void on_open(std::expected<Reply, Error> r) {
        auto h = r ? Client::expect_handle(*r) : std::unexpected(r.error());
        if (!h) return finish(Failed::open, h.error());
        handle = std::move(*h);
        for (std::uint64_t at = 0; at < expected; at += chunk)
            asked.push_back(
                {at,
                 static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, expected - at)),
                 {}});
        asked.push_back({expected, static_cast<std::uint32_t>(chunk), {}});
        for (std::size_t i = 0; i < asked.size(); ++i)
            client->start_read(handle, asked[i].offset, asked[i].length,
                               [self = shared_from_this(), i](std::expected<Reply, Error> a) {
                                   self->asked[i].answer = std::move(a);
                                   if (++self->answered == self->asked.size()) self->take_asked();
                               });
    }

    // The answers in file order, as far as they follow each other without a gap; from the first
    // short one, or from the end of a file that grew, the rest is read one READ at a time.
    void take_asked() {
        for (auto& a : asked) {
            auto got = take(a.answer.value(), a.length);
            if (!got) return;
            if (*got == 0) return finish(Failed::none, {});
            if (*got < a.length || a.offset >= expected) return read_on();
        }
        read_on();  // the READ beyond the expected end must have said where the file ends
    }

    // Appends what a READ answered; its size, 0 at the end, nothing when the run ended.
    std::optional<std::size_t> take(const std::expected<Reply, Error>& a, std::uint32_t length) {
        if (!a) {
            finish(Failed::read, a.error());
            return std::nullopt;
        }
        auto data = Client::expect_data(*a, length);
        if (!data) {
            finish(Failed::read, data.error());
            return std::nullopt;
        }
        if (out.bytes.size() + data->size() > limit) {
            finish(Failed::too_large, {});
            return std::nullopt;
        }
        out.bytes += *data;
        return data->size();
    }

    void read_on() {
        client->start_read(handle, out.bytes.size(), static_cast<std::uint32_t>(chunk),
                           [self = shared_from_this()](std::expected<Reply, Error> a) {
                               auto got = self->take(a, static_cast<std::uint32_t>(self->chunk));
                               if (!got) return;
                               if (*got == 0) return self->finish(Failed::none, {});
                               self->read_on();
                           });
    }

    // The outcome goes first, the CLOSE after it: the caller need not wait for it to be queued.
    void finish(Failed failed, Error error) {
        out.failed = failed;
        out.error = std::move(error);
        if (failed != Failed::none) out.bytes.clear();
        {
            std::lock_guard lk(mu);
            outcome = std::move(out);
        }
        done.set();
        if (!handle.empty()) {
            client->close_unanswered(handle);
            handle.clear();
        }
    }
};

WholeFileRead::WholeFileRead(std::shared_ptr<Client> client, const std::string& path,
                             std::uint64_t expected, std::uint64_t limit, std::size_t max_chunk)
    : run_(std::make_shared<Run>()) {
    run_->client = std::move(client);
    run_->expected = std::min(expected, limit);
    run_->limit = limit;
    run_->chunk = max_chunk == 0 ? run_->client->read_chunk_bytes()
                                 : std::min(max_chunk, run_->client->read_chunk_bytes());
    run_->start(path);
}

asio::awaitable<WholeFileRead::Result> WholeFileRead::result() {
    co_await run_->done.wait();
    std::lock_guard lk(run_->mu);
    co_return std::move(*run_->outcome);
}

}  // namespace nrv::sftp
