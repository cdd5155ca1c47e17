/*
 * Checks the text side of an agent run without contacting a host. Parameters pass through
 * validate_agent_run, and the AgentRun it yields becomes a command line, a full remote command or
 * an approval display that is compared with an exact string. Within a test the same parameter
 * struct is reused, so a field set for one check stays in force until it is overwritten or reset.
 */
#include "agent_bridge/agent_run.hpp"

#include <gtest/gtest.h>

#include <set>

namespace nrv::agent {
namespace {

// gtest evaluates the streamed r.error() on failure alone, so a valid result is not asked for an
// error. Refused parameters fail the test but still yield a default AgentRun.
AgentRun run_of(AgentRunParams p) {
    auto r = validate_agent_run(p);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(AgentRun{});
}

TEST(AgentRunText, CommandLinesNeverHoldThePrompt) {
    AgentRunParams p;
    p.agent = "pi";
    p.prompt = "secret $(x)";
    AgentRun pi = run_of(p);
    EXPECT_EQ(agent_command_line(pi, "/h/.nrv-agent/p.md").value(),
              "pi -p -- \"$(cat '/h/.nrv-agent/p.md')\"");
    // Blanks around model and cwd are trimmed before quoting, and && keeps the agent from starting
    // when the cd fails.
    p.model = " gpt ";
    p.cwd = " /w ";
    EXPECT_EQ(agent_run_command(run_of(p), "/p").value(),
              "cd '/w' && pi -p --model 'gpt' -- \"$(cat '/p')\"");
    p.agent = "Codex ";
    p.model.reset();
    p.cwd.reset();
    EXPECT_EQ(agent_command_line(run_of(p), "/p").value(),
              "codex exec --sandbox workspace-write --skip-git-repo-check < '/p'");
    p.agent = "custom";
    p.custom_command = "  my-agent  ";
    p.cwd = "/w";
    AgentRun custom = run_of(p);
    EXPECT_EQ(custom.custom_command, "my-agent");
    EXPECT_EQ(agent_command_line(custom, PROMPT_PLACEHOLDER).value(),
              "export NRV_AGENT_PROMPT_FILE='__NRV_AGENT_PROMPT__'; my-agent");
    // The braces put the whole custom command behind the cd, so of "a; b" neither part runs if cd
    // fails. The newline before the closing brace keeps a trailing shell comment from swallowing
    // it.
    EXPECT_EQ(agent_run_command(custom, "/p").value(),
              "export NRV_AGENT_PROMPT_FILE='/p'; cd '/w' && { my-agent\n}");
}

TEST(AgentRunText, LimitsAtTheirBounds) {
    AgentRunParams p;
    p.agent = "pi";
    p.prompt = std::string(49152, 'a');
    EXPECT_TRUE(validate_agent_run(p));
    p.prompt = std::string(16384, '"');  // 32768 once escaped
    EXPECT_TRUE(validate_agent_run(p));
    p.prompt = "  leading";
    EXPECT_EQ(run_of(p).prompt, "  leading");
    // The explicit length is needed: built from the literal alone, the string would end at the NUL
    // and hold just "a".
    p.prompt = std::string("a\0b", 3);
    EXPECT_EQ(validate_agent_run(p).error(), "prompt must not contain a NUL byte");
    p.prompt = "x";
    p.cwd = std::string(4097, 'c');
    EXPECT_EQ(validate_agent_run(p).error(),
              "cwd is 4097 bytes, which is more than the 4 KiB limit; shorten it");
    p.cwd = std::string("a\0", 2);
    EXPECT_EQ(validate_agent_run(p).error(), "cwd must not contain a NUL byte");
    p.cwd.reset();
    p.agent = "custom";
    p.custom_command = std::string(8192, 'x');
    EXPECT_TRUE(validate_agent_run(p));
    p.agent = "codex";
    // A blank customCommand counts as absent, otherwise codex would refuse it.
    p.custom_command = " ";
    p.sandbox = std::nullopt;
    EXPECT_EQ(run_of(p).sandbox, "workspace-write");
    p.timeout_sec = 100000;
    EXPECT_EQ(run_of(p).timeout_sec, 100000u);
}

TEST(AgentRunText, ApprovalDisplayShowsHiddenCharactersAndCutsThePreview) {
    AgentRunParams p;
    p.agent = "codex";
    p.prompt = "line1\n\tline2 \x1b[31m\u202e";
    p.cwd = "/a\n b";
    p.model = "m";
    AgentRun r = run_of(p);
    EXPECT_EQ(agent_approval_display(r, " My\thost\u200b "),
              "Remote agent `codex` on My host\\u{200B}\nprompt (" +
                  std::to_string(p.prompt.size()) +
                  " bytes):\nline1\n\tline2 \\u{1B}[31m\\u{202E}\ncwd: /a b\nmodel: m\nsandbox: "
                  "workspace-write");
    // One character over the preview: 400 are shown plus an ellipsis, while the heading still
    // gives the full 401 bytes.
    p.prompt = std::string(401, 'y');
    p.agent = "pi";
    p.cwd.reset();
    p.model.reset();
    std::string shown = agent_approval_display(run_of(p), "");
    EXPECT_EQ(shown, "Remote agent `pi`\nprompt (401 bytes):\n" + std::string(400, 'y') + "\u2026");
    EXPECT_EQ(single_line_text("  a \n\t b  "), "a b");
}

TEST(AgentRunText, DiagnosticsAndFileNames) {
    EXPECT_EQ(exec_diagnostics("out", "  \n"), "out");
    EXPECT_EQ(exec_diagnostics("out", " bad\x1b\n  news "), "bad news");
    EXPECT_EQ(exec_diagnostics("", ""), "no diagnostic output");
    EXPECT_EQ(exec_diagnostics(std::string(400, 'z'), "").size(), 300u);
    std::set<std::string> names;
    // Many of these names can fall into one millisecond, so time alone would not keep the 50
    // apart.
    for (int i = 0; i < 50; ++i) names.insert(next_prompt_file_name());
    EXPECT_EQ(names.size(), 50u);
    EXPECT_TRUE(names.begin()->starts_with("prompt-"));
    EXPECT_TRUE(names.begin()->ends_with(".md"));
}

}  // namespace
}  // namespace nrv::agent
