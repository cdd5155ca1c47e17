#pragma once
// The real nrv_mcp program as a child with a pipe on its standard input: a test writes request
// lines and reads the answer lines as the program writes them.
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nrv_process.hpp"

namespace nrv::testing {

inline NrvOptions mcp_options(std::map<std::string, std::string> env = {}) {
    NrvOptions o;
    o.env = std::move(env);
    o.program = nrv_mcp_program();
    o.stdin_pipe = true;
    return o;
}

class McpSession {
public:
    explicit McpSession(const std::vector<std::string>& args = {},
                        std::map<std::string, std::string> env = {})
        : process_(args, mcp_options(std::move(env))) {}

    NrvProcess& process() { return process_; }

    // Writes the bytes as they are.
    void send(const std::string& bytes) { ASSERT_TRUE(process_.write_stdin(bytes)); }

    // Writes the line and a line feed, then a ping of its own; returns the lines that came
    // before the ping's answer (none when the line was not answered).
    std::vector<std::string> exchange(const std::string& line) {
        send(line + "\n" + SYNC_PING + "\n");
        std::vector<std::string> lines;
        for (;;) {
            auto next = process_.next_stdout_line(std::chrono::seconds(60));
            if (!next) {
                ADD_FAILURE() << "no answer to the sync ping; stderr: " << process_.stderr_so_far();
                return lines;
            }
            if (*next == SYNC_ANSWER) return lines;
            lines.push_back(*next);
        }
    }

    // The one answer line of a request (a failure when there is none, or several).
    std::string answer(const std::string& line) {
        auto lines = exchange(line);
        EXPECT_EQ(lines.size(), 1u) << line;
        return lines.empty() ? std::string() : lines.front();
    }

    // Ends the input and waits for the program's end.
    NrvResult finish() {
        process_.close_stdin();
        return process_.finish();
    }

    static constexpr const char* SYNC_PING = R"({"jsonrpc":"2.0","id":"sync","method":"ping"})";
    static constexpr const char* SYNC_ANSWER = R"({"id":"sync","jsonrpc":"2.0","result":{}})";

private:
    NrvProcess process_;
};

// A file of tests/mcp/golden as it is.
inline std::string golden(const std::string& name) {
    const char* source = std::getenv("NRV_SOURCE_DIR");
    std::ifstream in(std::string(source ? source : ".") + "/tests/mcp/golden/" + name,
                     std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// {"content":[{"text":..,"type":"text"}],"isError":..} of a call answered with that id.
inline std::string tool_answer(const std::string& id, const std::string& text_json, bool is_error) {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":)" + text_json +
           R"(,"type":"text"}],"isError":)" + (is_error ? "true" : "false") + "}}";
}

}  // namespace nrv::testing
