// Runs a program as a traced child and takes a snapshot of its memory at the moment it exits
// (after main returned and every destructor ran, before the kernel releases the memory), so a
// secret it left in a buffer on its way out is seen.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "exec_program.h"
#include "process_memory.h"

namespace hygiene {

struct TracedRun {
    int exitCode = -1;
    MemorySnapshot atExit;
};

// Standard input from /dev/null; standard output and error appended to the two files.
inline TracedRun RunTraced(const std::string& program, const std::vector<std::string>& args, const std::string& outPath,
                           const std::string& errPath)
{
    TracedRun run;
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0 || err < 0)
            _exit(125);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The leak check of a sanitizer build traces the process itself, which a traced
        // process cannot allow.
        std::string options = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        options += options.empty() ? "detect_leaks=0" : ":detect_leaks=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(124);
        raise(SIGSTOP);
        ExecProgram(program, args);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        run.atExit.error = "the child did not stop for its tracer";
        return run;
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    bool seen = false;
    for (;;) {
        if (waitpid(pid, &status, 0) != pid)
            break;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            run.exitCode = ExitCodeOf(status);
            break;
        }
        if (!WIFSTOPPED(status))
            continue;
        int signal = WSTOPSIG(status);
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            if (!seen)
                run.atExit = ReadProcessMemory(pid);
            seen = true;
            signal = 0;
        } else if (signal == SIGTRAP || signal == SIGSTOP) {
            signal = 0;  // the stop after exec, or our own
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
    }
    if (!seen && run.atExit.error.empty())
        run.atExit.error = "the exit of the traced program was not seen";
    return run;
}

}  // namespace hygiene
