#include "sftp/reader.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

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
                            : std::min(max_chunk, client_->read_chunk_bytes())) {}

FileReader::~FileReader() = default;

std::shared_ptr<FileReader::Slot> FileReader::ask(std::uint64_t offset, std::uint32_t length) {
    auto slot = std::make_shared<Slot>();
    slot->offset = offset;
    slot->length = length;
    std::string p;
    Client::put_string(p, handle_);
    Client::put_u64(p, offset);
    Client::put_u32(p, length);
    client_->start_request(FXP_READ, std::move(p), [slot](std::expected<Reply, Error> r) {
        {
            std::lock_guard lk(slot->mu);
            slot->answer = std::move(r);
        }
        slot->done.set();
    });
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

}  // namespace nrv::sftp
