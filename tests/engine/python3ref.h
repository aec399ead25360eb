// Runs Debian's /usr/bin/python3 (which has python3-cryptography) with a script and arguments, as
// the independent reference implementation of the engine's ciphers. Test-only.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Standard output of `python3 -c script args...`, without trailing line breaks; false when python
// could not run or exited with an error. Standard error is discarded.
inline bool runPython3(const char* script, const std::vector<std::string>& args,
                       std::string* output)
{
    std::vector<std::string> all = {"python3", "-c", script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        execv("/usr/bin/python3", argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof(chunk))) > 0) {
        text.append(chunk, size_t(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return false;
    }
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    *output = text;
    return true;
}
