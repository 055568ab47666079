/*
 * Runs the real daemon binary in a throw-away tree and observes it from outside. CrmTree writes a
 * configuration whose cti_port is a probed free port, together with the template. startOnce forks
 * a child that redirects standard streams to files, sets the sanitizer report paths, may drop to
 * another user, and execs the binary from tree/cti. Because this process is a child subreaper, the
 * daemon is reparented to it once the start-up process exits, so stop, release and awaitExit can
 * wait for it. The free functions speak to the daemon over loopback and read /proc to find
 * children and zombies.
 */
#include "daemon_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

static double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The port is probed once here and written as cti_port, so the short form and the long form both
// use the same port.
CrmTree::CrmTree(const std::string& templateText) : port(freeLoopbackPort())
{
    // The daemon detaches from its start-up process; as subreaper this test
    // becomes its parent and can collect its exit status.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (const char* dir : {"config", "logs", "profiles/user17/tmp", "tmp", "cti", "sanitizer"})
        makeDirs(root / dir);
    writeFile(root / "config/conf.inc.php",
              "<?php\n"
              "$config['cti_port'] = '" + std::to_string(port) + "';\n"
              "$config['log_path'] = '../logs';\n"
              "$config['data_paths']['profiles'] = '../profiles/';\n"
              "$config['data_paths']['tmp'] = '../tmp/';\n");
    writeFile(root / "cti/zez_iredid.tpl", templateText);
}

CrmTree::~CrmTree()
{
    // Whatever is still running is ours: the daemons this test started were
    // handed to it when their start-up processes ended.
    for (pid_t pid : childrenOf(getpid())) {
        // The kill is followed by a wait, so no killed child stays behind as a zombie.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
#ifdef ZEZ_SANITIZED
    // Every process of the daemon reports here; a report is a failure.
    std::string reports = "cat " + (root / "sanitizer") + "/* 2>/dev/null";
    // Each sanitized process writes files named report.<pid> in tree/sanitizer; the cat prints
    // nothing when there are none.
    FILE* found = popen(reports.c_str(), "r");
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, found)) > 0)
        text.append(chunk, got);
    pclose(found);
    if (!text.empty())
        ADD_FAILURE() << "sanitizer reports:\n" << text;
#endif
}

StartResult CrmTree::startLong(const std::vector<std::string>& extra)
{
    // The host part of this URL is "crm.example:81", which the template answers show.
    std::vector<std::string> args{"-p", std::to_string(port), "-s", "http://crm.example:81/crm/"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start(args);
}

StartResult CrmTree::start(const std::vector<std::string>& args)
{
    // The port was free when it was probed, but anyone may take it before
    // the daemon binds it; then the start is tried again on another one. Not
    // once a daemon of this tree has held it: a test may take it on purpose.
    std::vector<std::string> current = args;
    for (int attempt = 1;; attempt++) {
        StartResult result = startOnce(current);
        // A start that exits 0 has had a daemon listening, so from then on this tree's port is
        // never traded.
        if (result.exitStatus == 0)
            portHeld = true;
        // The short form (three arguments or fewer) binds cti_port, which holds the tree's port;
        // the long form counts only if the port's text is one of the arguments. For example, "-p
        // 65536" is never retried.
        bool onOurPort = current.size() <= 3 || std::count(current.begin(), current.end(), std::to_string(port)) > 0;
        if (portHeld || !onOurPort || attempt == 3 || result.err.find("can't bind socket") == std::string::npos)
            return result;
        movePort(current);
    }
}

void CrmTree::movePort(std::vector<std::string>& args)
{
    // Every argument equal to the old port text is replaced, and the configuration's cti_port line
    // too. If a test has rewritten the file without that exact line, the file is left as it is.
    std::string old = std::to_string(port);
    port = freeLoopbackPort();
    std::replace(args.begin(), args.end(), old, std::to_string(port));
    std::string config = readFile(root / "config/conf.inc.php");
    std::string setting = "$config['cti_port'] = '" + old + "';";
    size_t at = config.find(setting);
    if (at != std::string::npos)
        writeFile(root / "config/conf.inc.php",
                  config.replace(at, setting.size(), "$config['cti_port'] = '" + std::to_string(port) + "';"));
}

StartResult CrmTree::startOnce(const std::vector<std::string>& args)
{
    std::string outPath = root / "start.out", errPath = root / "start.err";
    // Another user may not reach the build's binary (a checkout under a
    // private directory): that user runs a copy from the tree.
    std::string binary = ZEZ_IREDID_BINARY;
    // runAs 0 means the daemon runs as this process's own user, straight from the build.
    if (runAs != 0) {
        binary = root / "cti/zez_iredid";
        std::ifstream from(ZEZ_IREDID_BINARY, std::ios::binary);
        std::ofstream(binary, std::ios::binary | std::ios::trunc) << from.rdbuf();
        chmod(binary.c_str(), 0755);
    }
    pid_t child = fork();
    if (child == 0) {
        // Exit status 127 marks a start that never reached the binary, as a failed execv does, and
        // 126 a failed switch of user.
        if (chdir((root / "cti").c_str()) != 0)
            _exit(127);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The daemon's start-up messages end up in start.out and start.err, which are read back
        // once the start-up process ends.
        dup2(out, 1);
        dup2(err, 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        std::string sanitizer = "log_path=" + (root / "sanitizer/report") + ":detect_leaks=1";
        setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
        std::string ub = "log_path=" + (root / "sanitizer/report") + ":print_stacktrace=1";
        setenv("UBSAN_OPTIONS", ub.c_str(), 1);
        // Groups are dropped and set before setuid, because after setuid the process may no longer
        // change them.
        if (runAs != 0 && (setgroups(0, nullptr) != 0 || setgid(runAsGroup) != 0 || setuid(runAs) != 0))
            _exit(126);
        // argv[0] is always "./zez_iredid", whichever binary is run.
        std::vector<char*> argv{const_cast<char*>("./zez_iredid")};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    // This waits only for the start-up process; the daemon it forked keeps running.
    waitpid(child, &status, 0);
    daemon = daemonPid();
    if (daemon <= 0) {
        // No pid file to go by: the daemon is the child handed to us last.
        std::vector<pid_t> children = childrenOf(getpid());
        daemon = children.empty() ? 0 : *std::max_element(children.begin(), children.end());
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outPath), readFile(errPath)};
}

pid_t CrmTree::daemonPid() const
{
    // Only a regular file: reading a FIFO a test put there would wait for ever.
    struct stat st;
    if (lstat(pidFile().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    // atoi gives 0 for an empty or unreadable pid, the same as having no file.
    return (pid_t)atoi(readFile(pidFile()).c_str());
}

std::string CrmTree::notificationFile(const std::string& userId) const
{
    // The directory is created first, so that tests can write a notification for any user id.
    makeDirs(root / ("profiles/user" + userId + "/tmp"));
    return root / ("profiles/user" + userId + "/tmp/incoming_call");
}

bool CrmTree::waitForLog(const std::string& text, double timeoutSeconds) const
{
    auto start = std::chrono::steady_clock::now();
    while (log().find(text) == std::string::npos) {
        if (secondsSince(start) > timeoutSeconds)
            return false;
        // The whole log is read again on every 20 ms poll.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int CrmTree::stop()
{
    if (daemon <= 0)
        return -1;
    kill(daemon, SIGTERM);
    // release clears the stored pid, so a second stop returns -1 without signalling again.
    return awaitExit(release());
}

pid_t CrmTree::release()
{
    pid_t pid = daemon;
    daemon = 0;
    return pid;
}

int CrmTree::awaitExit(pid_t pid)
{
    int status = 0;
    // waitpid succeeds only for this process's children; a daemon belongs to them because of the
    // subreaper setting.
    if (pid <= 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int freeLoopbackPort()
{
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket
    // is then closed, so the port is free only at the moment of the probe.
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sock, (struct sockaddr*)&address, sizeof address);
    socklen_t length = sizeof address;
    getsockname(sock, (struct sockaddr*)&address, &length);
    close(sock);
    return ntohs(address.sin_port);
}

int connectTo(int port)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)port);
    if (connect(sock, (struct sockaddr*)&address, sizeof address) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

std::string ask(int port, const std::string& request)
{
    int sock = connectTo(port);
    if (sock < 0)
        return "REFUSED";
    // The 30-second receive limit makes recv fail instead of blocking on a daemon that never
    // closes; the loop then returns what arrived.
    struct timeval limit = {30, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char chunk[65536];
    ssize_t got;
    while ((got = recv(sock, chunk, sizeof chunk, 0)) > 0)
        answer.append(chunk, (size_t)got);
    close(sock);
    return answer;
}

bool processExists(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // A /proc stat line reads "pid (comm) state ppid ...", and comm may hold spaces or ')', so the
    // last ')' is used; the state is two characters after it.
    size_t close = line.rfind(')');
    // A zombie counts as gone.
    return close != std::string::npos && line.compare(close + 2, 1, "Z") != 0;
}

std::vector<pid_t> childrenOf(pid_t parent, int* zombies)
{
    std::vector<pid_t> children;
    if (zombies != nullptr)
        *zombies = 0;
    DIR* proc = opendir("/proc");
    while (struct dirent* entry = readdir(proc)) {
        // Entries such as "self" or "sys" parse to 0 and are skipped.
        pid_t pid = (pid_t)atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        // A process that ends between readdir and the open leaves nothing to read and is skipped.
        if (!std::getline(stat, line))
            continue;
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 2));
        char state;
        pid_t ppid;
        fields >> state >> ppid;
        if (ppid != parent)
            continue;
        children.push_back(pid);
        if (state == 'Z' && zombies != nullptr)
            (*zombies)++;
    }
    closedir(proc);
    return children;
}
