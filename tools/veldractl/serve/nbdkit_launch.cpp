/*
 * Locates the nbdkit program and its plugin on disk and turns an NbdkitPlan into nbdkit's argument
 * list. Both searches report failure as an empty string. NbdkitArguments only formats: it neither
 * checks the plan nor starts a process, so the paths and the endpoint must be settled before it is
 * called.
 */
#include "serve/nbdkit_launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "module_directory.h"

namespace veldractl {
namespace {

bool IsFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string FindNbdkit()
{
    const char* given = std::getenv("VELDRA_NBDKIT");
    std::string name = given && *given ? given : "nbdkit";
    // A name with a slash bypasses the PATH search, as in a shell. If it cannot be executed the
    // result is empty, with no fallback to PATH.
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The bound includes dirs.size() because the last entry sets start to one past it: for "/bin",
    // end is 4 and start becomes 5, which ends the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // A shell reads an empty PATH entry as the current directory; here it is skipped.
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (IsFile(candidate) && access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

std::string FindPlugin(const std::string& option, std::string* searched)
{
    std::vector<std::string> candidates;
    // The sources exclude each other: an option or variable that names no file fails instead of
    // falling through to the installed plugin.
    if (!option.empty()) {
        candidates.push_back(option);
    } else if (const char* env = std::getenv("VELDRA_NBD_PLUGIN"); env && *env) {
        candidates.push_back(env);
    } else {
        std::string dir = tools_common::ProgramDirectory();
        candidates.push_back(dir + "/../" VELDRA_NBD_PLUGIN_INSTALL_DIR "/" + kPluginFile);
        candidates.push_back(dir + "/../nbd/" + kPluginFile);
#ifdef VELDRA_NBD_PLUGIN_BUILD
        candidates.push_back(VELDRA_NBD_PLUGIN_BUILD);
#endif
    }
    searched->clear();
    for (const auto& c : candidates) {
        if (IsFile(c)) {
            // realpath allocates the result, hence the free. If it fails, the candidate is
            // returned as written.
            char* real = realpath(c.c_str(), nullptr);
            std::string found = real ? real : c;
            std::free(real);
            return found;
        }
        *searched += (searched->empty() ? "" : ", ") + c;
    }
    return {};
}

std::vector<std::string> NbdkitArguments(const NbdkitPlan& p)
{
    std::vector<std::string> args;
    // A foreground server ends with the process that started it; a background one has to outlive
    // it, so it gets neither flag.
    if (!p.background)
        args.insert(args.end(), {"-f", "--exit-with-parent"});
    args.insert(args.end(), {"-P", p.pidFile});
    if (p.endpoint.tcp)
        args.insert(args.end(), {"-i", p.endpoint.address, "-p", p.endpoint.port});
    else
        args.insert(args.end(), {"-U", p.endpoint.path});
    args.insert(args.end(), {"--threads", std::to_string(kNbdkitThreadsPerConnection)});
    if (p.readOnly)
        args.push_back("-r");
    if (!p.tls.empty())
        args.push_back("--tls=" + p.tls);
    if (!p.tlsCertificates.empty())
        args.push_back("--tls-certificates=" + p.tlsCertificates);
    if (!p.tlsPsk.empty())
        args.push_back("--tls-psk=" + p.tlsPsk);
    if (p.tlsVerifyPeer)
        args.push_back("--tls-verify-peer");
    if (p.blocksizeFilter)
        args.push_back("--filter=blocksize");
    // Order matters from here: nbdkit takes its own options before the plugin and key=value
    // parameters after it.
    args.push_back(p.plugin);
    args.push_back("socket=" + p.hostSocket);
    if (!p.letter.empty())
        args.push_back("letter=" + p.letter);
    args.push_back("max-connections=" + std::to_string(p.maxConnections));
    // minblock belongs to the blocksize filter, so it is passed under the same condition as the
    // filter.
    if (p.blocksizeFilter)
        args.push_back("minblock=512");
    return args;
}

}  // namespace veldractl
