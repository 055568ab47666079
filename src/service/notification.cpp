#include "service/notification.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "service/clock.h"
#include "service/metrics.h"
#include "service/shared_state.h"

// The answer carries the length in an int, beside 130 bytes of framing.
static const off_t kLargestContent = INT_MAX - 130;

// Reads the whole file; null, with why, when it cannot be read or is too
// large to answer. A file that is shorter than it was is answered as it is.
static char* readWhole(int fd, off_t size, const char** why)
{
    if (size > kLargestContent) {
        *why = "too large to answer";
        return nullptr;
    }
    char* content = (char*)calloc((size_t)size + 1, 1);
    if (content == nullptr) {
        *why = strerror(errno);
        return nullptr;
    }
    size_t have = 0;
    while (have < (size_t)size) {
        ssize_t got = read(fd, content + have, (size_t)size - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *why = strerror(errno);
            free(content);
            return nullptr;
        }
        if (got == 0)
            break;
        have += (size_t)got;
    }
    return content;
}

// A tag drawn once per process: two processes with one host name and one
// pid (daemons in containers of their own on one host, each with its own
// pids) never claim under one name.
static const char* processTag()
{
    static char tag[17];
    if (tag[0] != '\0')
        return tag;
    unsigned char random[8] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != (ssize_t)sizeof random) {
        long long now = nowMs();
        memcpy(random, &now, sizeof random);
    }
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof random; i++) {
        tag[2 * i] = kHex[random[i] >> 4];
        tag[2 * i + 1] = kHex[random[i] & 15];
    }
    return tag;
}

// Writers rename ".incoming_call.new.XXXXXX" into place; a claim is
// ".incoming_call.taken.<host>.<pid>.<tag>", so daemons on several hosts
// sharing the profiles directory never claim under one name. Put together
// by hand: formatting would fault in more pages of code in a new connection
// process.
bool claimPathFor(char (&claim)[PATH_MAX], const char* path)
{
    static const char kTaken[] = ".incoming_call.taken.";
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    char pid[16];
    char* digits = pid + sizeof pid - 1;
    *digits = '\0';
    unsigned n = (unsigned)getpid();
    do
        *--digits = (char)('0' + n % 10);
    while ((n /= 10) > 0);
    const char* tag = processTag();
    const char* base = strrchr(path, '/');
    size_t dirLength = base != nullptr ? (size_t)(base - path) + 1 : 0, hostLength = strlen(host);
    size_t pidLength = (size_t)(pid + sizeof pid - 1 - digits), tagLength = strlen(tag);
    if (dirLength + sizeof kTaken - 1 + hostLength + 1 + pidLength + 1 + tagLength + 1 > sizeof claim)
        return false;
    char* at = (char*)memcpy(claim, path, dirLength) + dirLength;
    at = (char*)memcpy(at, kTaken, sizeof kTaken - 1) + sizeof kTaken - 1;
    for (const char* c = host; *c != '\0'; c++)
        *at++ = *c == '/' ? '_' : *c;  // a host name may hold anything but must not make a path
    *at++ = '.';
    at = (char*)memcpy(at, digits, pidLength) + pidLength;
    *at++ = '.';
    memcpy(at, tag, tagLength + 1);
    return true;
}

// Where the claimed notification is held until the connection ends; a
// signal handler reads it, so it is set before held says so.
static struct {
    char path[PATH_MAX];
    char claim[PATH_MAX];
    long long modifiedNs;  // when it was written
    volatile sig_atomic_t held;
} claimed;

// How long a process holding a notification may go on handing it over once
// the daemon stops: less than the daemon's own wait before it exits, after
// which what is left of it may be killed outright.
static const unsigned kStopGraceSeconds = 8;

void onStopSignal(int)
{
    if (!claimed.held || !isStopAnnounced())
        return;
    // The lifetime alarm puts it back when it rings: it rings sooner.
    unsigned left = alarm(0);
    alarm(left > 0 && left < kStopGraceSeconds ? left : kStopGraceSeconds);
}

// From the claim on, a stop is heard (SIGIO is otherwise ignored).
static void listenForStop()
{
    struct sigaction stop = {};
    stop.sa_handler = onStopSignal;
    stop.sa_flags = SA_RESTART;
    sigaction(SIGIO, &stop, nullptr);
    onStopSignal(SIGIO);
}

enum class PutBack { Done, Replaced, Failed };

// Back under its name, never over a newer notification. A file system
// without RENAME_NOREPLACE (NFS, say) gets a hard link, which never
// replaces either. Async-signal-safe.
static PutBack putBack(const char* path, const char* claim)
{
    if (renameat2(AT_FDCWD, claim, AT_FDCWD, path, RENAME_NOREPLACE) == 0)
        return PutBack::Done;
    if (errno == EINVAL || errno == ENOSYS) {
        if (link(claim, path) == 0) {
            unlink(claim);
            return PutBack::Done;
        }
    }
    if (errno != EEXIST)
        return PutBack::Failed;
    unlink(claim);
    return PutBack::Replaced;
}

static void logAbout(FILE* log, const char* path, const char* what, const char* why)
{
    if (log == nullptr)
        return;
    char line[2 * PATH_MAX + 256];
    snprintf(line, sizeof line, "%s%s%s%s", what, path, why != nullptr ? ": " : "", why != nullptr ? why : "");
    writeLogLine(log, line);
}

// A put-back that fails is never silent: the file stays under the claim
// name, where no poll finds it, and only the log can say so.
static PutBack putBackAndTell(const char* path, const char* claim, FILE* log)
{
    PutBack result = putBack(path, claim);
    if (result == PutBack::Replaced) {
        countMetric(Metric::Replaced);
        logAbout(log, path, "ZEZ-Iredid: undelivered notification replaced by a newer one: ", nullptr);
    } else if (result == PutBack::Failed) {
        countMetric(Metric::SetAside);
        char why[PATH_MAX + 64];
        snprintf(why, sizeof why, "%s; it stays as %s", strerror(errno), claim);
        logAbout(log, path, "ERROR: ZEZ-Iredid can't put back notification ", why);
    }
    return result;
}

// A notification that cannot be delivered fails the same way on every poll:
// it is logged the first time only.
static void reportUndeliverable(FILE* log, const char* path, const struct stat& seen, const char* why)
{
    // Not the change time: each claim and put-back renames the file, which
    // sets it.
    long long modifiedNs = seen.st_mtim.tv_sec * 1000000000LL + seen.st_mtim.tv_nsec;
    if (!firstReportOf(seen.st_dev, seen.st_ino, modifiedNs, seen.st_size))
        return;
    countMetric(Metric::SetAside);
    logAbout(log, path, "ERROR: ZEZ-Iredid can't deliver notification ", why);
}

Notification takeClaimed(const char* path, const char* claim, FILE* log)
{
    // O_NONBLOCK: a FIFO swapped in must not hang the process in open.
    int fd = open(claim, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    int openError = errno;
    struct stat seen;
    Pending state = Pending::None;
    if (fd >= 0 ? fstat(fd, &seen) == 0 : lstat(claim, &seen) == 0) {
        if (S_ISREG(seen.st_mode))
            state = seen.st_size == 0 ? Pending::Empty : Pending::Content;
    }
    const char* why = nullptr;
    char* content = nullptr;
    if (state == Pending::Content && fd < 0)
        why = strerror(openError);
    else if (state == Pending::Content && (content = readWhole(fd, seen.st_size, &why)) == nullptr)
        state = Pending::None;
    if (fd >= 0)
        close(fd);
    if (content != nullptr) {
        memcpy(claimed.path, path, strlen(path) + 1);
        memcpy(claimed.claim, claim, strlen(claim) + 1);
        claimed.modifiedNs = seen.st_mtim.tv_sec * 1000000000LL + seen.st_mtim.tv_nsec;
        claimed.held = 1;
        listenForStop();
        return {Pending::Content, content};
    }
    if (why != nullptr)
        reportUndeliverable(log, path, seen, why);
    // Swapped between the look and the claim, or undeliverable: no poll took
    // it. An empty file that cannot go back is simply dropped.
    if (state == Pending::Empty) {
        if (putBack(path, claim) == PutBack::Failed)
            unlink(claim);
        return {Pending::Empty, nullptr};
    }
    putBackAndTell(path, claim, log);
    return {Pending::None, nullptr};
}

// Of several polls, on this host or on others sharing the directory, only
// one renames the file; the others find it gone. A file renamed into place
// after the claim is a newer notification and stays for a later poll: the
// claim holds exactly the file it delivers, and only that is deleted. A
// process killed outright while it holds a claim leaves the notification
// under the claim name, where no poll finds it again.
Notification claimNotification(const char* path, FILE* log)
{
    char claim[PATH_MAX];
    if (!claimPathFor(claim, path))
        return {Pending::None, nullptr};
    if (rename(path, claim) != 0) {
        // Gone means another poll took it; anything else (the directory's
        // permissions, say) strands it for every poll, and is said once.
        struct stat seen;
        int error = errno;
        if (error != ENOENT && lstat(path, &seen) == 0)
            reportUndeliverable(log, path, seen, strerror(error));
        return {Pending::None, nullptr};
    }
    return takeClaimed(path, claim, log);
}

void settleClaim(bool delivered, FILE* log)
{
    if (!claimed.held)
        return;
    claimed.held = 0;
    if (!delivered) {
        if (putBackAndTell(claimed.path, claimed.claim, log) == PutBack::Done)
            countMetric(Metric::PutBack);
        return;
    }
    unlink(claimed.claim);
    countMetric(Metric::Delivered);
    observeNotificationAge(claimed.modifiedNs);
}

void putBackClaimFromSignal(int logFd)
{
    if (!claimed.held)
        return;
    claimed.held = 0;
    PutBack result = putBack(claimed.path, claimed.claim);
    countMetric(result == PutBack::Done ? Metric::PutBack : result == PutBack::Replaced ? Metric::Replaced : Metric::SetAside);
    if (result == PutBack::Done || logFd < 0)
        return;
    char* texts[] = {const_cast<char*>(result == PutBack::Replaced
                                           ? "ZEZ-Iredid: undelivered notification replaced by a newer one: "
                                           : "ERROR: ZEZ-Iredid can't put back notification, left as "),
                     result == PutBack::Replaced ? claimed.path : claimed.claim, const_cast<char*>("\n")};
    struct iovec line[3];
    for (int i = 0; i < 3; i++)
        line[i] = {texts[i], strlen(texts[i])};
    ssize_t ignored = writev(logFd, line, 3);
    (void)ignored;
}
