#include "service/notification_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/clock.h"
#include "service/shared_state.h"

// The watch is directory notification (dnotify), not inotify: inotify takes
// an instance per waiting process, and a user has 128 of them by default, so
// with many agents waiting most waits would go without. dnotify needs only
// the open directory, and its signal (SIGIO) reaches the process that set
// it. The same signal is what the kernel sends when the daemon dies, and what
// the daemon sends when it stops, so a single blocked signal wakes the sleep
// for every reason but the client's.

// Opens the nearest directory on the way to path's that exists, of the
// levels below `below` (0 is path's own directory, 1 the user's, 2 the
// profiles directory), and asks for SIGIO whenever an entry is made or
// renamed into it: that is how a writer puts a notification in place, and
// how the directories on the way appear. Sets depth to the level watched;
// -1 when no directory below can be watched.
static int watchNearestDirectory(const char* path, int below, int* depth)
{
    char dir[PATH_MAX];
    size_t length = strlen(path);
    memcpy(dir, path, length + 1);
    for (int level = 0; level < below; level++) {
        char* slash = strrchr(dir, '/');
        if (slash == nullptr)
            return -1;
        slash[slash == dir ? 1 : 0] = '\0';
        int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && slash != dir)
            continue;
        if (fd >= 0 && fcntl(fd, F_NOTIFY, DN_CREATE | DN_RENAME | DN_MULTISHOT) == 0) {
            *depth = level;
            return fd;
        }
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return -1;
}

enum class Client { Waiting, Gone };

// Whatever more the client sends while it waits (the rest of a long request)
// is read and dropped, so that it does not wake every sleep; its end, a
// close or a reset, means it no longer wants the answer.
static Client checkClient(int sock, short events)
{
    if (events & (POLLRDHUP | POLLHUP | POLLERR))
        return Client::Gone;
    char discard[4096];
    ssize_t got = recv(sock, discard, sizeof discard, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return Client::Gone;
    return Client::Waiting;
}

// A file that a look could not deliver (unreadable, or too large to answer)
// is put back under its name, and that is itself a change in the directory,
// which would wake the wait at once to fail again. It is passed over for a
// look interval, then tried again: the wait never chases its own changes.
struct PassedOver {
    bool set;
    dev_t dev;
    ino_t ino;
    long long sinceMs;
};

static Notification look(int sock, FILE* log, const char* path, PassedOver& passedOver)
{
    struct stat seen;
    Pending found = lookAt(path, seen);
    if (found != Pending::Content)
        return {found, nullptr};
    if (passedOver.set && nowMs() - passedOver.sinceMs < kLookIntervalMs && seen.st_dev == passedOver.dev
        && seen.st_ino == passedOver.ino)
        return {Pending::None, nullptr};
    if (clientHasReset(sock))
        return {Pending::None, nullptr};  // the sleep that follows sees it gone
    Notification note = claimNotification(path, log);
    // Only the file that went back is passed over: one taken by another poll
    // is gone, and its inode may come back as a new notification's.
    struct stat after;
    if (note.state != Pending::Content && lstat(path, &after) == 0 && after.st_dev == seen.st_dev
        && after.st_ino == seen.st_ino)
        passedOver = {true, seen.st_dev, seen.st_ino, nowMs()};
    return note;
}

WaitOutcome awaitNotification(int sock, FILE* log, const char* path, long long untilMs, pid_t daemon)
{
    // SIGIO is held back except while the process sleeps, so a change seen
    // during a look still ends the next sleep at once. The handler is in
    // place before anything can send the signal: its default ends the process.
    sigset_t io, sleeping;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    sigprocmask(SIG_BLOCK, &io, &sleeping);
    sigdelset(&sleeping, SIGIO);
    struct sigaction wake = {};
    wake.sa_handler = onStopSignal;  // wakes the sleep, and minds a notification found
    sigaction(SIGIO, &wake, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGIO);

    const int kLevels = 3;  // path's directory, the user's, the profiles directory
    int watch = -1, depth = kLevels;
    PassedOver passedOver = {false, 0, 0, 0};
    WaitOutcome outcome;
    for (;;) {
        // Moved down as the directories on the way appear, and only then: a
        // watch on a directory that thousands of waiters share is costly to
        // set again, while a look for a deeper one is a failed open.
        if (depth > 0) {
            int deeper = watchNearestDirectory(path, depth, &depth);
            if (deeper >= 0 && watch >= 0)
                close(watch);
            if (deeper >= 0)
                watch = deeper;
        }
        Notification note = look(sock, log, path, passedOver);
        long long now = nowMs();
        // The daemon is looked at after the look, so that one that died
        // before the death signal was asked for is seen too.
        if (note.state == Pending::Content) {
            outcome = {WaitEnd::Found, note};
            break;
        }
        if (getppid() != daemon || isStopAnnounced()) {
            outcome = {WaitEnd::DaemonGone, note};
            break;
        }
        if (now >= untilMs) {
            outcome = {WaitEnd::TimeUp, note};
            break;
        }
        long long sleepMs = untilMs - now < kLookIntervalMs ? untilMs - now : kLookIntervalMs;
        const struct timespec step = {(time_t)(sleepMs / 1000), (long)(sleepMs % 1000) * 1000000L};
        struct pollfd client = {sock, POLLIN | POLLRDHUP, 0};
        int ready = ppoll(&client, 1, &step, &sleeping);
        // Woken by the signal: the client is looked at all the same, so that
        // one that went at the same moment is not handed the notification.
        if (ready < 0 && errno == EINTR)
            ready = poll(&client, 1, 0);
        if (ready > 0 && checkClient(sock, client.revents) == Client::Gone) {
            outcome = {WaitEnd::ClientGone, {Pending::None, nullptr}};
            break;
        }
    }
    if (watch >= 0)
        close(watch);
    return outcome;
}
