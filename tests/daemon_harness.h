// Runs the real daemon in a throw-away CRM tree on a free loopback port.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_support.h"

// How the start-up process (the command an operator runs) ended.
struct StartResult {
    int exitStatus;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// tree/config/conf.inc.php, tree/logs, tree/profiles, tree/tmp and the
// working directory tree/cti with the template ./zez_iredid.tpl.
class CrmTree {
public:
    explicit CrmTree(const std::string& templateText = "[%{USER_ID}%|%{HOST}%|%{PORT}%|%{CRM_URL}%]");
    ~CrmTree();

    // The long form on this tree's port, plus extra arguments.
    StartResult startLong(const std::vector<std::string>& extra = {});
    // Runs ./zez_iredid with exactly these arguments from tree/cti. When the
    // tree's port (in the arguments, or in cti_port for the short form) turns
    // out to be taken before any daemon of the tree has held it, the start
    // is tried again on a fresh port, at most three times in all.
    StartResult start(const std::vector<std::string>& args);

    pid_t daemonPid() const;  // from the pid file; 0 if there is none
    std::string log() const { return readFile(root / "logs/zez_iredid.log"); }
    std::string pidFile() const { return root / "tmp/zez_iredid.pid"; }
    std::string notificationFile(const std::string& userId) const;

    // Waits until the log contains text; false after timeoutSeconds.
    bool waitForLog(const std::string& text, double timeoutSeconds = 30) const;
    // SIGTERM, then waits for the daemon to exit; its exit status, or -1.
    int stop();
    // Hands the running daemon over to the caller, who waits for it with
    // awaitExit; the tree then starts afresh.
    pid_t release();
    static int awaitExit(pid_t pid);

    TempDir root;
    int port;
    // The daemon's user and group, when not this process's own (0).
    uid_t runAs = 0;
    gid_t runAsGroup = 0;

private:
    StartResult startOnce(const std::vector<std::string>& args);
    // A fresh port, in the arguments and in the configuration.
    void movePort(std::vector<std::string>& args);

    pid_t daemon = 0;
    bool portHeld = false;  // a daemon of this tree has listened on the port
};

int freeLoopbackPort();
// Connects to 127.0.0.1:port; -1 when refused.
int connectTo(int port);
// Sends request on a fresh connection and reads the answer until the daemon
// closes. Returns "REFUSED" when nothing listens.
std::string ask(int port, const std::string& request);
bool processExists(pid_t pid);
// The daemon's children, and how many of them are zombies.
std::vector<pid_t> childrenOf(pid_t parent, int* zombies = nullptr);
