/*
 * Writes to a bare file descriptor and turns JSON values into text fit to print. Lines, table
 * cells and decoded output chunks all end up in write_text's loop, while field_text feeds
 * shown_field, which escapes what it gets. Write, decoding and encoding failures come back as
 * error texts, so pretty_json has to catch what the JSON library throws.
 */
#include "cli/output.hpp"

#include <unistd.h>

#include <cerrno>

#include "agent_records/display_text.hpp"
#include "core/encoding.hpp"
#include "core/fs.hpp"

namespace nrv::cli {

std::expected<void, std::string> write_text(Stream& stream, std::string_view text) {
    while (!text.empty()) {
        // A pipe may take only part of the bytes: when 4 of 10 are accepted, the loop goes round
        // again with the last 6.
        ssize_t n = ::write(stream.fd(), text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("could not write output: " + core::os_error_text(errno));
        if (n == 0)
            return std::unexpected(std::string("could not write output: nothing was written"));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::string> write_line(Stream& stream, std::string_view text) {
    if (auto r = write_text(stream, text); !r) return r;
    return write_text(stream, "\n");
}

std::string shown(std::string_view text) {
    return agent::visible_text(text);
}

std::string shown_field(const nlohmann::json& object, std::string_view member) {
    return shown(field_text(object, member));
}

std::string field_text(const nlohmann::json& object, std::string_view member) {
    if (!object.is_object()) return "";
    auto it = object.find(std::string(member));
    if (it == object.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    // The replace handler keeps invalid UTF-8 from making dump throw; pretty_json dumps without it
    // and so needs its catch.
    return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, std::string> pretty_json(const nlohmann::json& value) {
    try {
        return agent::escape_hidden_in_json(value.dump(2));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string("could not encode the result: ") + e.what());
    }
}

std::expected<void, std::string> write_output_chunk(Stream& stream, std::string_view base64) {
    auto bytes = core::base64_decode(base64);
    if (!bytes) return std::unexpected("the agent sent invalid base64 output: " + bytes.error());
    return write_text(stream, *bytes);
}

}  // namespace nrv::cli
