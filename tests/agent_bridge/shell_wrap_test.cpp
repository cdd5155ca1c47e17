/*
 * Pins the exact text built for three shells: posix, cmd and PowerShell. The cases start with
 * choosing a shell and quoting a single word, go on to a directory change in front of a command,
 * and then to a wrapper that also passes the prompt file's path in an environment variable. The
 * remote path helpers come last. Everything is compared as strings and no shell is started, so a
 * change in spacing or in a separator fails here.
 */
#include "agent_bridge/shell_wrap.hpp"

#include <gtest/gtest.h>

namespace nrv::agent {
namespace {

TEST(ShellWrap, ShellKinds) {
    // An absent, empty or blank kind falls back to posix. Outer blanks are trimmed, but the match
    // is case-sensitive.
    EXPECT_EQ(parse_shell_kind(std::nullopt), ShellKind::posix);
    EXPECT_EQ(parse_shell_kind(std::string("")), ShellKind::posix);
    EXPECT_EQ(parse_shell_kind(std::string("  ")), ShellKind::posix);
    EXPECT_EQ(parse_shell_kind(std::string(" cmd\t")), ShellKind::cmd);
    EXPECT_EQ(parse_shell_kind(std::string("powershell")), ShellKind::powershell);
    EXPECT_EQ(parse_shell_kind(std::string("PowerShell")).error(),
              "--shell must be posix, cmd or powershell, got `PowerShell`");
}

TEST(ShellWrap, QuotingKeepsEveryTextOneLiteralWord) {
    // A single-quoted POSIX word cannot contain its own quote, so the word is closed, an escaped
    // quote is added and the word is reopened.
    EXPECT_EQ(quote_posix("it's"), "'it'\\''s'");
    EXPECT_EQ(quote_posix(""), "''");
    EXPECT_EQ(quote_posix("$(x) `y` \n"), "'$(x) `y` \n'");
    EXPECT_EQ(quote_powershell("O'Brien"), "'O''Brien'");
    // PowerShell takes the typographic single quotes as quotation marks too.
    EXPECT_EQ(quote_powershell("a\u2018b\u2019c\u201ad\u201be"),
              "'a\u2018\u2018b\u2019\u2019c\u201a\u201ad\u201b\u201be'");
    // Left single, U+2019 would end the literal and `Remove-Item` would run as a second command.
    EXPECT_EQ(quote_powershell("x\u2019; Remove-Item y"), "'x\u2019\u2019; Remove-Item y'");
    EXPECT_EQ(quote_cmd_cwd("D:\\work").value(), "\"D:\\work\"");
    // cmd expands `%` even between double quotes, so these characters are refused instead of
    // escaped.
    for (const char* bad : {"a\"b", "100%", "a\rb", "a\nb"})
        EXPECT_EQ(quote_cmd_cwd(bad).error(),
                  "--cwd must not contain `\"`, `%` or newlines for --shell cmd")
            << bad;
}

TEST(ShellWrap, WorkingDirectoryInFrontOfTheCommand) {
    struct Case {
        std::optional<std::string> cwd;
        ShellKind shell;
        std::string out;
    };
    // The directory is trimmed before quoting, and a blank one counts as none. PowerShell joins
    // with `;`, which goes on after an ordinary error, so `-ErrorAction Stop` is what keeps `ls`
    // from running in the wrong directory.
    for (const auto& k :
         {Case{std::nullopt, ShellKind::posix, "ls"},
          Case{std::string(" \t"), ShellKind::cmd, "ls"},
          Case{std::string(" /srv/it's "), ShellKind::posix, "cd '/srv/it'\\''s' && ls"},
          Case{std::string("D:\\work"), ShellKind::cmd, "cd /d \"D:\\work\" && ls"},
          Case{std::string("C:\\O'B"), ShellKind::powershell,
               "Set-Location -LiteralPath 'C:\\O''B' -ErrorAction Stop; ls"},
          Case{std::string("100%"), ShellKind::posix, "cd '100%' && ls"}}) {
        auto r = wrap_command_with_cwd(k.cwd, "ls", k.shell);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, k.out);
    }
    EXPECT_FALSE(wrap_command_with_cwd(std::string("100%"), "ls", ShellKind::cmd));
}

TEST(ShellWrap, PromptFileWrapperPerShell) {
    std::optional<std::string> cwd = std::string("/w d");
    EXPECT_EQ(
        prompt_file_wrapper("run", std::nullopt, ShellKind::posix, "/h/.nrv-agent/p.md", false)
            .value(),
        "export NRV_AGENT_PROMPT_FILE='/h/.nrv-agent/p.md'; run");
    // The last argument decides whether the directory is used at all. The braces put the whole
    // command behind `&&`, and the newline keeps a trailing comment in it from swallowing the
    // closing brace.
    EXPECT_EQ(prompt_file_wrapper("run", cwd, ShellKind::posix, "/h/p", true).value(),
              "export NRV_AGENT_PROMPT_FILE='/h/p'; cd '/w d' && { run\n}");
    EXPECT_EQ(prompt_file_wrapper("run", cwd, ShellKind::posix, "/h/p", false).value(),
              "export NRV_AGENT_PROMPT_FILE='/h/p'; run");
    EXPECT_EQ(prompt_file_wrapper("run", std::nullopt, ShellKind::powershell, "/D:/U/p.md", false)
                  .value(),
              "$env:NRV_AGENT_PROMPT_FILE = 'D:/U/p.md'; run");
    EXPECT_EQ(prompt_file_wrapper("run", std::string("C:\\w"), ShellKind::powershell, "/D:/p", true)
                  .value(),
              "Set-Location -LiteralPath 'C:\\w' -ErrorAction Stop; $env:NRV_AGENT_PROMPT_FILE = "
              "'D:/p'; run");
    // cmd expands variables when it parses the line, before `set` has run, so the path is written
    // into the command itself.
    EXPECT_EQ(
        prompt_file_wrapper("type \"%NRV_AGENT_PROMPT_FILE%\" & echo %NRV_AGENT_PROMPT_FILE%",
                            std::nullopt, ShellKind::cmd, "/D:/Users/x/.nrv-agent/p.md", false)
            .value(),
        "set \"NRV_AGENT_PROMPT_FILE=D:\\Users\\x\\.nrv-agent\\p.md\" && type "
        "\"D:\\Users\\x\\.nrv-agent\\p.md\" & echo D:\\Users\\x\\.nrv-agent\\p.md");
    EXPECT_EQ(prompt_file_wrapper("echo %NRV_AGENT_PROMPT_FILE%", std::nullopt, ShellKind::cmd,
                                  PROMPT_PLACEHOLDER, false)
                  .value(),
              "set \"NRV_AGENT_PROMPT_FILE=__NRV_AGENT_PROMPT__\" && echo %NRV_AGENT_PROMPT_FILE%");
    EXPECT_EQ(
        prompt_file_wrapper("run", std::string("C:\\w"), ShellKind::cmd, "C:/p", true).value(),
        "cd /d \"C:\\w\" || exit /b 1 & set \"NRV_AGENT_PROMPT_FILE=C:\\p\" & run");
    EXPECT_EQ(prompt_file_wrapper("run", std::nullopt, ShellKind::cmd, "/D:/100%/p", false).error(),
              "the agent prompt path must not contain `\"`, `%` or newlines for --shell cmd");
}

TEST(ShellWrap, RemotePaths) {
    // The leading slash goes only before a letter and a colon; a digit or a missing colon keeps
    // it.
    EXPECT_EQ(windows_remote_path("/D:/Users/x"), "D:/Users/x");
    EXPECT_EQ(windows_remote_path("/home/x"), "/home/x");
    EXPECT_EQ(windows_remote_path("/1:/x"), "/1:/x");
    EXPECT_EQ(windows_remote_path("/D"), "/D");
    EXPECT_EQ(join_remote_path("/", "n").value(), "/n");
    EXPECT_EQ(join_remote_path(" /home/u// ", "n").value(), "/home/u/n");
    EXPECT_EQ(join_remote_path("  ", "n").error(),
              "the remote home directory resolved to an empty path");
    // The explicit length 4 keeps the NUL inside the string; without it the text would end at
    // `/h`.
    EXPECT_EQ(join_remote_path(std::string("/h\0x", 4), "n").error(),
              "the remote prompt path must not contain a NUL byte");
    EXPECT_EQ(agent_prompt_path("/home/u/", "p.md").value(), "/home/u/.nrv-agent/p.md");
}

}  // namespace
}  // namespace nrv::agent
