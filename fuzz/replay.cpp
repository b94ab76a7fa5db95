// SPDX-License-Identifier: Apache-2.0
// Runs the fuzz entry point on every file of the corpus folders given, so a
// regression case is caught by an ordinary test, with any compiler, on any
// target. A file named "handled-...", "declined-..." or "unloadable-..."
// must also come to that outcome; other names (cases the fuzzer found) only
// have to pass the entry point's own checks.
#include "agent_fuzz.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct expectation {
    const char *prefix;
    fuzz_outcome outcome;
};

const expectation expectations[] = {
    {"handled-", fuzz_handled},
    {"declined-", fuzz_declined},
    {"unloadable-", fuzz_unloadable},
};

const char *outcome_name(fuzz_outcome outcome)
{
    switch (outcome) {
    case fuzz_handled: return "handled";
    case fuzz_declined: return "declined";
    default: return "unloadable";
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        if (std::filesystem::is_directory(argv[i], error)) {
            for (const auto &entry : std::filesystem::directory_iterator(argv[i]))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
        } else if (std::filesystem::is_regular_file(argv[i], error)) {
            files.push_back(argv[i]);
        } else {
            fprintf(stderr, "%s: no such file or folder\n", argv[i]);
            return 1;
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        fputs("no inputs to replay\n", stderr);
        return 1;
    }

    // The agent's echoes are not what is checked here.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        fflush(stdout);
        dup2(devnull, STDOUT_FILENO);
        close(devnull);
    }

    int counts[3] = {};
    int wrong = 0;
    for (const auto &file : files) {
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) {
            fprintf(stderr, "%s: cannot read\n", file.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(data.data(), data.size());
        ++counts[fuzz_last_outcome];
        const std::string name = file.filename().string();
        for (const expectation &e : expectations) {
            if (name.rfind(e.prefix, 0) == 0 && fuzz_last_outcome != e.outcome) {
                fprintf(stderr, "\n%s: %s, expected %s\n", file.c_str(), outcome_name(fuzz_last_outcome),
                        outcome_name(e.outcome));
                ++wrong;
            }
        }
    }
    fprintf(stderr, "\nreplayed %zu inputs: %d handled, %d declined, %d unloadable; %d not as named\n", files.size(),
            counts[fuzz_handled], counts[fuzz_declined], counts[fuzz_unloadable], wrong);
    return wrong == 0 ? 0 : 1;
}
