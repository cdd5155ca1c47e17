// Where the client finds its bridge: one table of set-ups (environment, files on disk) and the
// endpoint or the exact text each one gives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>

#include "client/endpoint.hpp"
#include "fixtures/sshd.hpp"

namespace fs = std::filesystem;

namespace nrv::client {
namespace {

// make_data_dir writes this value with white space around it and the last test expects it back
// bare, so it must not begin or end with white space itself.
constexpr const char* TOKEN = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";

std::string descriptor_text(const std::string& address, const std::string& extra = "") {
    return "{\n  \"transport\": \"tcp\",\n  \"address\": \"" + address +
           "\",\n  \"protocol\": 1,\n  \"pid\": 42" + extra + "\n}";
}

// Replaces a file that is already there, which lets a case overwrite part of what make_data_dir
// wrote. The stream is a temporary, so the text is flushed and the file closed before the function
// returns.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A data directory served at `address` with a token file.
void make_data_dir(const fs::path& dir, const std::string& address = "127.0.0.1:4321",
                   const std::string& extra = ", \"tokenFile\": \"token\"") {
    // `address` and `extra` go in as given, so a case can pass values that the lookup has to
    // refuse.
    write_file(dir / "agent" / "endpoint.json", descriptor_text(address, extra));
    // The file is named "token" whatever `extra` says, so a descriptor with no usable tokenFile
    // still has the default file beside it. The blanks and the newline are there so that the
    // lookup has to trim.
    write_file(dir / "agent" / "token", std::string("  ") + TOKEN + "\n");
}

// The cases fill this in by position, so the order of the fields matters. An empty `error` means
// that the lookup must succeed and `path` and `address` are compared; otherwise only `error` is
// looked at.
struct DiscoveryCase {
    std::string name;
    std::map<std::string, std::string> env;  // "$T" stands for the temporary root
    // Runs before the lookup, with the case's own root. The table tests call it without a check,
    // so each of their rows needs a callable; only the last test leaves it null, and it makes its
    // files itself.
    std::function<void(const fs::path& root)> files;
    std::string exe = "$T/bin/nrv";  // empty: the executable's path cannot be determined
    // Either the endpoint's path and address, or the exact error.
    std::string path;
    // Compared as written, without expanding "$T". `path` is expanded, and stays empty for a
    // literal address, which has no descriptor file.
    std::string address;
    // The whole message, with "$T" expanded before it is compared.
    std::string error;
};

// Replaces each "$T", so a message can name the root several times. With the root /tmp/x,
// "$T/bin/nrv" becomes "/tmp/x/bin/nrv". The search starts again from the front after each
// replacement, so the root itself must not contain "$T" or the loop would not end.
std::string expand(std::string s, const fs::path& root) {
    for (auto at = s.find("$T"); at != std::string::npos; at = s.find("$T"))
        s.replace(at, 2, root.string());
    return s;
}

// Builds the two lookups the client asks its surroundings through: one for variables, one for the
// executable's path. Both closures own copies of what they need, so the result may outlive the
// case and move to another thread, but later changes to the case do not reach it.
ClientEnvironment env_of(const DiscoveryCase& s, const fs::path& root) {
    std::map<std::string, std::string> vars;
    for (const auto& [k, v] : s.env) vars[k] = expand(v, root);
    std::string exe = expand(s.exe, root);
    // A variable missing from the case gives nullopt, which differs from one set to an empty or
    // blank value. The name is copied into a std::string because this map's find takes its key
    // type, not a string_view.
    return {[vars](std::string_view name) -> std::optional<std::string> {
                auto it = vars.find(std::string(name));
                if (it == vars.end()) return std::nullopt;
                return it->second;
            },
            [exe]() -> std::expected<fs::path, std::string> {
                // The wording does not show up in any expected message: without an executable path
                // the candidates next to the executable are just left out, as the "no exe" case
                // shows.
                if (exe.empty()) return std::unexpected(std::string("no /proc here"));
                return fs::path(exe);
            }};
}

// Ends with the indent of the first candidate; later candidates bring their own newline and
// indent. With no candidates the tail follows the indent directly. For "/nrv" the executable's
// directory and the one above it are both "/", so a single path is listed.
const std::string NOT_FOUND_HEAD =
    "No agent endpoint found. Is Norvane or the nrvd daemon running?\nLooked in:\n  ";
const std::string NOT_FOUND_TAIL =
    "\nSet NRV_DATA_DIR to the data directory the host serves, or NRV_AGENT_ENDPOINT to the "
    "agent/endpoint.json file (or its data directory).";

// Runs the rows one after another in this thread. A row says which rule it pins through its exact
// error or through the address that comes back, so rows with several descriptors give each a
// different port.
TEST(Endpoint, DiscoveryTable) {
    // For rows where nothing is on disk, either because the endpoint is a literal address or
    // because the missing file is the point.
    auto none = [](const fs::path&) {};
    const std::vector<DiscoveryCase> setups = {
        // NRV_AGENT_ENDPOINT as a data directory, the agent directory, the descriptor itself.
        {"endpoint names data dir",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}, {"HOME", "$T/home"}},
         [](const fs::path& t) { make_data_dir(t / "d"); },
         "$T/bin/nrv",
         "$T/d/agent/endpoint.json",
         "127.0.0.1:4321",
         ""},
        {"endpoint names agent dir",
         {{"NRV_AGENT_ENDPOINT", "$T/d/agent"}},
         [](const fs::path& t) { make_data_dir(t / "d"); },
         "$T/bin/nrv",
         "",
         "",
         "Could not read agent endpoint $T/d/agent/agent/endpoint.json: No such file or "
         "directory (os error 2)"},
        {"endpoint names the file",
         {{"NRV_AGENT_ENDPOINT", "  $T/d/agent/endpoint.json\t"}},
         [](const fs::path& t) { make_data_dir(t / "d", "127.9.8.7:1"); },
         "$T/bin/nrv",
         "$T/d/agent/endpoint.json",
         "127.9.8.7:1",
         ""},
        {"missing path",
         {{"NRV_AGENT_ENDPOINT", "$T/nothing/endpoint.json"}},
         none,
         "$T/bin/nrv",
         "",
         "",
         "Could not read agent endpoint $T/nothing/endpoint.json: No such file or directory (os "
         "error 2)"},
        {"bare number is a path",
         {{"NRV_AGENT_ENDPOINT", "4321"}},
         none,
         "$T/bin/nrv",
         "",
         "",
         "Could not read agent endpoint 4321: No such file or directory (os error 2)"},
        {"host name and port",
         {{"NRV_AGENT_ENDPOINT", "localhost:4321"}},
         none,
         "$T/bin/nrv",
         "",
         "",
         "NRV_AGENT_ENDPOINT `localhost:4321` is neither an existing descriptor/data directory "
         "nor an IP:port address; use 127.0.0.1:<port> for a literal endpoint"},
        // Literal addresses.
        {"literal with token",
         {{"NRV_AGENT_ENDPOINT", " 127.0.0.1:4321 "}, {"NRV_AGENT_TOKEN", " tok "}},
         none,
         "$T/bin/nrv",
         "",
         "127.0.0.1:4321",
         ""},
        {"literal without token",
         {{"NRV_AGENT_ENDPOINT", "127.0.0.1:4321"}},
         none,
         "$T/bin/nrv",
         "",
         "",
         "NRV_AGENT_TOKEN must be set when NRV_AGENT_ENDPOINT is an address"},
        {"blank token counts as unset",
         {{"NRV_AGENT_ENDPOINT", "127.0.0.1:4321"}, {"NRV_AGENT_TOKEN", " \t "}},
         none,
         "$T/bin/nrv",
         "",
         "",
         "NRV_AGENT_TOKEN must be set when NRV_AGENT_ENDPOINT is an address"},
        {"private network before token",
         {{"NRV_AGENT_ENDPOINT", "10.0.0.1:4321"}},
         none,
         "$T/bin/nrv",
         "",
         "",
         "Agent endpoint address 10.0.0.1:4321 is not loopback; refusing to send the agent token "
         "off this machine"},
        {"ipv6 loopback",
         {{"NRV_AGENT_ENDPOINT", "[::1]:4321"}, {"NRV_AGENT_TOKEN", "t"}},
         none,
         "$T/bin/nrv",
         "",
         "[::1]:4321",
         ""},
        {"ipv4-mapped is not loopback",
         {{"NRV_AGENT_ENDPOINT", "[::ffff:127.0.0.1]:4321"}, {"NRV_AGENT_TOKEN", "t"}},
         none,
         "$T/bin/nrv",
         "",
         "",
         "Agent endpoint address [::ffff:127.0.0.1]:4321 is not loopback; refusing to send the "
         "agent token off this machine"},
        // Descriptor contents.
        {"unsafe token file",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) {
             // No file exists at $T/d/token, yet the expected error is about the name and not
             // about a missing file: the name is judged before the disk is touched.
             make_data_dir(t / "d", "127.0.0.1:1", ", \"tokenFile\": \"../token\"");
         },
         "$T/bin/nrv",
         "",
         "",
         "Agent endpoint $T/d/agent/endpoint.json has an unsafe tokenFile `../token`: it must be "
         "a plain file name in the same directory"},
        {"unsafe token file is not examined with NRV_AGENT_TOKEN",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}, {"NRV_AGENT_TOKEN", "t"}},
         [](const fs::path& t) {
             // The same descriptor as in the case above now succeeds, because a token from the
             // variable makes tokenFile irrelevant.
             make_data_dir(t / "d", "127.0.0.1:1", ", \"tokenFile\": \"../token\"");
         },
         "$T/bin/nrv",
         "$T/d/agent/endpoint.json",
         "127.0.0.1:1",
         ""},
        {"blank token file means token",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) {
             // A name of nothing but blanks falls back to "token", the file make_data_dir puts
             // there.
             make_data_dir(t / "d", "127.0.0.1:1", ", \"tokenFile\": \"  \"");
         },
         "$T/bin/nrv",
         "$T/d/agent/endpoint.json",
         "127.0.0.1:1",
         ""},
        {"absent token file means token",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) { make_data_dir(t / "d", "127.0.0.1:1", ""); },
         "$T/bin/nrv",
         "$T/d/agent/endpoint.json",
         "127.0.0.1:1",
         ""},
        {"null token file",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) { make_data_dir(t / "d", "127.0.0.1:1", ", \"tokenFile\": null"); },
         "$T/bin/nrv",
         "",
         "",
         "Agent endpoint $T/d/agent/endpoint.json is not readable: invalid type: null, expected a "
         "string at line 5 column 30"},
        {"null pid",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) {
             // Written on one line to fix the position: null takes up columns 63 to 66, and the
             // error points at its last letter. Leaving "pid" out is accepted, a null is not.
             write_file(t / "d/agent/endpoint.json",
                        R"({"transport":"tcp","address":"127.0.0.1:1","protocol":1,"pid":null})");
         },
         "$T/bin/nrv",
         "",
         "",
         "Agent endpoint $T/d/agent/endpoint.json is not readable: invalid type: null, expected "
         "u32 at line 1 column 66"},
        {"protocol 2 before the address",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) {
             // Both the address and the protocol are wrong, and the message is about the protocol.
             // A newer format may write addresses differently, so the version has to be compared
             // first.
             write_file(t / "d/agent/endpoint.json",
                        R"({"transport":"tcp","address":"nowhere","protocol":2})");
         },
         "$T/bin/nrv",
         "",
         "",
         "Agent endpoint $T/d/agent/endpoint.json speaks protocol 2, this CLI speaks 1; update "
         "both to the same version"},
        {"extra key accepted",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) {
             // This text takes the place of the default `extra`, so the descriptor has no
             // tokenFile either and the token comes from the default name. The nested value checks
             // that an unknown member is skipped whole.
             make_data_dir(t / "d", "127.0.0.1:2", ", \"future\": [null, {}]");
         },
         "$T/bin/nrv",
         "$T/d/agent/endpoint.json",
         "127.0.0.1:2",
         ""},
        {"duplicate address",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) {
             // The second "address" key covers columns 44 to 52, so the error is raised at the end
             // of the repeated key, before its value is read. Neither of the two addresses wins.
             write_file(
                 t / "d/agent/endpoint.json",
                 R"({"transport":"tcp","address":"127.0.0.1:1","address":"127.0.0.1:2","protocol":1})");
         },
         "$T/bin/nrv",
         "",
         "",
         "Agent endpoint $T/d/agent/endpoint.json is not readable: duplicate field `address` at "
         "line 1 column 52"},
        {"first missing key named",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) {
             // "transport" and "protocol" are both absent and the first is the one named. The
             // position is column 25, the closing brace, since only there is it certain that a key
             // is missing.
             write_file(t / "d/agent/endpoint.json", R"({"address":"127.0.0.1:1"})");
         },
         "$T/bin/nrv",
         "",
         "",
         "Agent endpoint $T/d/agent/endpoint.json is not readable: missing field `transport` at "
         "line 1 column 25"},
        {"address not ip:port",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) { make_data_dir(t / "d", " localhost:1 "); },
         "$T/bin/nrv",
         "",
         "",
         "Agent endpoint $T/d/agent/endpoint.json address ` localhost:1 ` must be an IP:port such "
         "as 127.0.0.1:4321"},
        {"address off the machine",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) { make_data_dir(t / "d", "192.168.1.5:80"); },
         "$T/bin/nrv",
         "",
         "",
         "Agent endpoint address 192.168.1.5:80 is not loopback; refusing to send the agent token "
         "off this machine"},
        {"token file is a directory",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) {
             // The good "token" file is there too, but the descriptor names another entry, so it
             // must not be used instead.
             make_data_dir(t / "d", "127.0.0.1:1", ", \"tokenFile\": \"tokdir\"");
             // The directory has to exist, or the case would meet the error for a missing token
             // file instead.
             fs::create_directories(t / "d/agent/tokdir");
         },
         "$T/bin/nrv",
         "",
         "",
         "Agent token $T/d/agent/tokdir is not a regular file"},
        {"token link escapes",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) {
             make_data_dir(t / "d", "127.0.0.1:1", ", \"tokenFile\": \"link\"");
             // The target holds a good token, so only its place outside the agent directory can be
             // the reason for the refusal.
             write_file(t / "outside-token", TOKEN);
             fs::create_symlink(t / "outside-token", t / "d/agent/link");
         },
         "$T/bin/nrv",
         "",
         "",
         "Agent token $T/d/agent/link escapes the agent directory $T/d/agent; refusing to read it"},
        {"token link inside is fine",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) {
             make_data_dir(t / "d", "127.0.0.1:1", ", \"tokenFile\": \"link\"");
             // A relative link target is resolved from the link's own directory, so this leads to
             // d/agent/token. Together with the case above it shows that links are allowed as long
             // as they stay inside the agent directory.
             fs::create_symlink("token", t / "d/agent/link");
         },
         "$T/bin/nrv",
         "$T/d/agent/endpoint.json",
         "127.0.0.1:1",
         ""},
        {"token missing",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) {
             make_data_dir(t / "d");
             // The descriptor still names the file. The expected text has no "(os error 2)" at its
             // end, unlike the message for a missing descriptor.
             fs::remove(t / "d/agent/token");
         },
         "$T/bin/nrv",
         "",
         "",
         "Could not read the agent token $T/d/agent/token: No such file or directory"},
        {"token blank",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [](const fs::path& t) {
             make_data_dir(t / "d");
             // Overwrites the good token with white space only, which is empty once trimmed. The
             // message names the descriptor, not the token file.
             write_file(t / "d/agent/token", " \n\t\n");
         },
         "$T/bin/nrv",
         "",
         "",
         "The agent token in $T/d/agent/endpoint.json is empty"},
        // Discovery.
        {"nothing anywhere",
         {{"HOME", "$T/home"}},
         none,
         "$T/bin/nrv",
         "",
         "",
         NOT_FOUND_HEAD +
             "$T/bin/startup-data/agent/endpoint.json\n"
             "  $T/startup-data/agent/endpoint.json\n"
             "  $T/home/.local/share/Norvane/startup-data/agent/endpoint.json\n"
             "  $T/home/.local/share/Programs/Norvane/startup-data/agent/endpoint.json\n"
             "  $T/home/.local/share/org.norvane.Norvane/agent/endpoint.json" +
             NOT_FOUND_TAIL},
        {"data dir equal to the exe's listed once",
         {{"NRV_DATA_DIR", "$T/bin/startup-data"}, {"XDG_DATA_HOME", "$T/xdg"}},
         none,
         "$T/bin/nrv",
         "",
         "",
         NOT_FOUND_HEAD +
             "$T/bin/startup-data/agent/endpoint.json\n"
             "  $T/startup-data/agent/endpoint.json\n"
             "  $T/xdg/Norvane/startup-data/agent/endpoint.json\n"
             "  $T/xdg/Programs/Norvane/startup-data/agent/endpoint.json\n"
             "  $T/xdg/org.norvane.Norvane/agent/endpoint.json" +
             NOT_FOUND_TAIL},
        {"relative XDG_DATA_HOME ignored, no exe",
         {{"XDG_DATA_HOME", "rel/xdg"}, {"HOME", "$T/h"}, {"NRV_DATA_DIR", " rel/data "}},
         none,
         "",
         "",
         "",
         NOT_FOUND_HEAD +
             "rel/data/agent/endpoint.json\n"
             "  $T/h/.local/share/Norvane/startup-data/agent/endpoint.json\n"
             "  $T/h/.local/share/Programs/Norvane/startup-data/agent/endpoint.json\n"
             "  $T/h/.local/share/org.norvane.Norvane/agent/endpoint.json" +
             NOT_FOUND_TAIL},
        {"no candidates at all", {}, none, "", "", "", NOT_FOUND_HEAD + NOT_FOUND_TAIL},
        {"exe in the root",
         {},
         none,
         "/nrv",
         "",
         "",
         NOT_FOUND_HEAD + "/startup-data/agent/endpoint.json" + NOT_FOUND_TAIL},
        {"NRV_DATA_DIR first",
         {{"NRV_DATA_DIR", "$T/d"}},
         [](const fs::path& t) {
             // Both directories are complete and differ only in the port, so getting 10 and not 20
             // proves which one was taken.
             make_data_dir(t / "d", "127.0.0.1:10");
             make_data_dir(t / "bin/startup-data", "127.0.0.1:20");
         },
         "$T/bin/nrv",
         "$T/d/agent/endpoint.json",
         "127.0.0.1:10",
         ""},
        {"exe's startup-data",
         {{"HOME", "$T/home"}},
         [](const fs::path& t) {
             // This is the directory above the executable's own, the second candidate. The first,
             // $T/bin/startup-data, does not exist and is passed over; port 40 would mean that the
             // order had changed.
             make_data_dir(t / "startup-data", "127.0.0.1:30");
             make_data_dir(t / "home/.local/share/org.norvane.Norvane", "127.0.0.1:40");
         },
         "$T/bin/nrv",
         "$T/startup-data/agent/endpoint.json",
         "127.0.0.1:30",
         ""},
        {"roaming data dir last",
         {{"HOME", "$T/home"}},
         [](const fs::path& t) {
             // The four candidates before this one do not exist, so the search has to go through
             // the whole list.
             make_data_dir(t / "home/.local/share/org.norvane.Norvane", "127.0.0.1:40");
         },
         "$T/bin/nrv",
         "$T/home/.local/share/org.norvane.Norvane/agent/endpoint.json",
         "127.0.0.1:40",
         ""},
        {"broken earlier descriptor wins",
         {{"NRV_DATA_DIR", "$T/d"}},
         [](const fs::path& t) {
             // An existing file ends the search even if it cannot be parsed. The parser takes the
             // "n" for the start of null and fails on the "o", hence column 2.
             write_file(t / "d/agent/endpoint.json", "not json");
             // A usable later candidate, there to show that the broken one is reported and not
             // passed over.
             make_data_dir(t / "bin/startup-data");
         },
         "$T/bin/nrv",
         "",
         "",
         "Agent endpoint $T/d/agent/endpoint.json is not readable: expected ident at line 1 "
         "column 2"},
        {"a directory named endpoint.json is no descriptor",
         {{"NRV_DATA_DIR", "$T/d"}},
         [](const fs::path& t) {
             // The name exists but is not a file, so discovery moves on to the next candidate,
             // unlike with the broken file in the case above.
             fs::create_directories(t / "d/agent/endpoint.json");
             make_data_dir(t / "bin/startup-data", "127.0.0.1:50");
         },
         "$T/bin/nrv",
         "$T/bin/startup-data/agent/endpoint.json",
         "127.0.0.1:50",
         ""},
        {"NRV_AGENT_ENDPOINT set: no fallback to candidates",
         {{"NRV_AGENT_ENDPOINT", "$T/missing"}, {"NRV_DATA_DIR", "$T/d"}},
         [](const fs::path& t) { make_data_dir(t / "d"); },
         "$T/bin/nrv",
         "",
         "",
         "Could not read agent endpoint $T/missing: No such file or directory (os error 2)"},
    };
    for (const auto& s : setups) {
        // A new root for each row, so that files from one row cannot be found by the next.
        testing::TempDir tmp("nrv-endpoint");
        const fs::path root = tmp.path();
        // The files must be in place before the lookup, which reads them from disk.
        s.files(root);
        auto r = locate_endpoint(env_of(s, root));
        if (s.error.empty()) {
            // A failed ASSERT leaves the test, so the remaining rows do not run. The streamed part
            // is evaluated only on failure, which matters because error() may not be called on a
            // result that holds a value.
            ASSERT_TRUE(r) << s.name << ": " << r.error();
            EXPECT_EQ(r->path.string(), expand(s.path, root)) << s.name;
            EXPECT_EQ(r->address, s.address) << s.name;
            EXPECT_EQ(r->transport, "tcp") << s.name;
            // Only presence is checked here, because the token's source differs between rows; the
            // last test compares the value.
            EXPECT_FALSE(r->token.empty()) << s.name;
        } else {
            // Has to come before error() is read, which is undefined when the lookup succeeded.
            ASSERT_FALSE(r) << s.name;
            EXPECT_EQ(r.error(), expand(s.error, root)) << s.name;
        }
    }
}

// A descriptor or token that is a FIFO or a device (another user's plant, or a stale name) is
// refused at once: opening a FIFO for reading would wait for a writer, and a device may never
// end. Each lookup runs on a thread of its own; if it blocks on a FIFO, the test opens the FIFO
// for writing so that the lookup ends (and the test fails) instead of hanging.
TEST(Endpoint, FifosAndDevicesAreRefusedWithoutBlocking) {
    // ASSERT_EQ needs a function that returns void, and on failure it leaves only this lambda, not
    // the test.
    auto fifo = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    };
    // The rows capture `fifo` by reference, so the table must not outlive this test body.
    const std::vector<DiscoveryCase> setups = {
        {"endpoint variable names a fifo",
         {{"NRV_AGENT_ENDPOINT", "$T/fifo"}},
         [&](const fs::path& t) { fifo(t / "fifo"); },
         "$T/bin/nrv",
         "",
         "",
         "Could not read agent endpoint $T/fifo: it is not a regular file"},
        {"descriptor in the data dir is a fifo",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [&](const fs::path& t) { fifo(t / "d/agent/endpoint.json"); },
         "$T/bin/nrv",
         "",
         "",
         "Could not read agent endpoint $T/d/agent/endpoint.json: it is not a regular file"},
        {"endpoint variable names a device",
         {{"NRV_AGENT_ENDPOINT", "/dev/null"}},
         [](const fs::path&) {},
         "$T/bin/nrv",
         "",
         "",
         "Could not read agent endpoint /dev/null: it is not a regular file"},
        {"token file is a fifo",
         {{"NRV_AGENT_ENDPOINT", "$T/d"}},
         [&](const fs::path& t) {
             make_data_dir(t / "d");
             // mkfifo fails if the name is taken, so the regular token file has to go first.
             fs::remove(t / "d/agent/token");
             fifo(t / "d/agent/token");
         },
         "$T/bin/nrv",
         "",
         "",
         "Agent token $T/d/agent/token is not a regular file"},
    };
    for (const auto& s : setups) {
        SCOPED_TRACE(s.name);
        testing::TempDir tmp("nrv-endpoint");
        const fs::path root = tmp.path();
        s.files(root);
        auto env = env_of(s, root);
        // The launch policy is needed: a deferred task would not start by itself, and wait_for
        // would report it as not ready at once, which looks like a blocked lookup. The thread gets
        // its own copy of the environment.
        auto lookup = std::async(std::launch::async, [env] { return locate_endpoint(env); });
        // Five seconds is far more than a lookup of a few local files needs, so a slow machine
        // does not fail the test.
        if (lookup.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the lookup blocked";
            // The three places where the rows above put a FIFO. In a given row some are missing,
            // and opening those just fails.
            for (const char* name : {"fifo", "d/agent/endpoint.json", "d/agent/token"}) {
                // With O_NONBLOCK the open fails instead of waiting when nobody is reading the
                // FIFO. If the lookup is stuck opening it, this open succeeds and releases it, and
                // the close then gives it end of file.
                int fd = ::open((root / name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
        }
        // Waits for the thread without a limit, which is why a blocked lookup has to be released
        // first.
        auto r = lookup.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), expand(s.error, root));
    }
}

// Uses one data directory for two lookups: first the token file supplies the token, then the
// variable overrides it while the file is still there.
TEST(Endpoint, TokenComesTrimmedFromTheFileOrTheVariable) {
    testing::TempDir tmp("nrv-endpoint");
    make_data_dir(tmp.path() / "d");
    // No `files` function is needed, since the directory was made above, and the executable's path
    // keeps its default.
    DiscoveryCase s{"", {{"NRV_DATA_DIR", "$T/d"}}, nullptr};
    auto r = locate_endpoint(env_of(s, tmp.path()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->token, TOKEN);
    // A no-break space and an em space: trimming has to know Unicode white space, which is several
    // bytes long in UTF-8, and not just the ASCII blanks in the token file.
    s.env["NRV_AGENT_TOKEN"] = "\u00a0override\u2003";
    // env_of copies the variables, so it must be called again for the new one to be seen.
    r = locate_endpoint(env_of(s, tmp.path()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->token, "override");
}

}  // namespace
}  // namespace nrv::client
