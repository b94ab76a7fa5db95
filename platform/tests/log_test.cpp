// SPDX-License-Identifier: Apache-2.0
// The host log library: one whole line per call on standard error, however
// long the tag or the text.
#include <gtest/gtest.h>
#include <log/log.h>

#include <unistd.h>

#include <string>

namespace {

// What one call writes to standard error.
std::string logged(int prio, const char *tag, const char *text)
{
    int pipe_ends[2];
    EXPECT_EQ(pipe(pipe_ends), 0);
    int saved = dup(STDERR_FILENO);
    dup2(pipe_ends[1], STDERR_FILENO);
    close(pipe_ends[1]);
    __android_log_print(prio, tag, "%s", text);
    dup2(saved, STDERR_FILENO);
    close(saved);
    char buffer[4096];
    ssize_t length = read(pipe_ends[0], buffer, sizeof buffer);
    close(pipe_ends[0]);
    return std::string(buffer, length > 0 ? size_t(length) : 0);
}

struct log_case {
    int prio;
    std::string tag, text, line;
};

class LogLine : public testing::TestWithParam<log_case> {};

TEST_P(LogLine, OneWholeLine)
{
    const log_case &c = GetParam();
    EXPECT_EQ(logged(c.prio, c.tag.c_str(), c.text.c_str()), c.line);
}

const std::string long_tag(2000, 't');

INSTANTIATE_TEST_SUITE_P(
    Lines, LogLine,
    testing::Values(log_case{6, "lights", "write_int failed\n", "E/lights: write_int failed\n"},
                    log_case{4, "lights", "no newline", "I/lights: no newline\n"}, log_case{42, "x", "", "?/x: \n"},
                    // Just past either end of the table of letters.
                    log_case{9, "x", "", "?/x: \n"}, log_case{-1, "x", "", "?/x: \n"},
                    // Cut to the 1024-byte line, the newline kept.
                    log_case{6, "t", std::string(3000, 'a'), "E/t: " + std::string(1017, 'a') + "\n"},
                    log_case{6, long_tag, "text", "E/" + long_tag.substr(0, 1020) + "\n"}));

}  // namespace
