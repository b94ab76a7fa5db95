// SPDX-License-Identifier: Apache-2.0
// Host stand-in for the platform log: every message becomes one line on
// standard error, "<priority letter>/<tag>: <text>", so test and demo output
// shows what a device would have logged.
#include <log/log.h>

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

char priority_letter(int prio)
{
    static const char letters[] = "??VDIWEFS";  // 2 verbose .. 8 silent
    return prio >= 0 && prio < static_cast<int>(sizeof letters - 1) ? letters[prio] : '?';
}

}  // namespace

// The one symbol this library exports.
#define LOG_EXPORT extern "C" __attribute__((visibility("default")))

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the platform's own name
LOG_EXPORT int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    // One write per line keeps lines from concurrent callers whole.
    char line[1024];
    int length = snprintf(line, sizeof line, "%c/%s: ", priority_letter(prio), tag ? tag : "");
    if (length < 0)
        return -EINVAL;
    // A tag too long for the line leaves no room for the text, not less.
    size_t prefix = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;

    va_list args;
    va_start(args, fmt);
    int text = vsnprintf(line + prefix, sizeof line - prefix, fmt, args);
    va_end(args);
    if (text < 0)
        return -EINVAL;

    size_t used = strnlen(line, sizeof line - 1);
    if (used == 0 || line[used - 1] != '\n') {
        if (used == sizeof line - 1)
            --used;  // truncated: give up the last character for the newline
        line[used++] = '\n';
    }
    ssize_t written = write(STDERR_FILENO, line, used);
    return written < 0 ? -errno : static_cast<int>(written);
}
