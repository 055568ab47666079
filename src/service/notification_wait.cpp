#include "service/notification_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/clock.h"

// The watch is directory notification (dnotify), not inotify: inotify takes
// an instance per waiting process, and a user has 128 of them by default, so
// with many agents waiting most waits would go without. dnotify needs only
// the open directory, and its signal (SIGIO) reaches the process that set
// it. The same signal is what the kernel sends when the daemon dies, so a
// single blocked signal wakes the sleep for every reason but the client's.

static void wakeOnly(int) {}

// Opens the directory that holds path and asks for SIGIO whenever an entry
// is made or renamed into it: that is how a writer puts a notification in
// place. -1 when the directory is not there (yet) or cannot be watched.
static int watchDirectoryOf(const char* path)
{
    char dir[PATH_MAX];
    const char* slash = strrchr(path, '/');
    if (slash == nullptr)
        return -1;
    size_t length = slash == path ? 1 : (size_t)(slash - path);
    memcpy(dir, path, length);
    dir[length] = '\0';
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fcntl(fd, F_NOTIFY, DN_CREATE | DN_RENAME | DN_MULTISHOT) < 0) {
        close(fd);
        return -1;
    }
    return fd;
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

WaitOutcome awaitNotification(int sock, const char* path, long long untilMs, pid_t daemon)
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
    wake.sa_handler = wakeOnly;
    sigaction(SIGIO, &wake, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGIO);

    int watch = -1;
    WaitOutcome outcome;
    for (;;) {
        if (watch < 0)
            watch = watchDirectoryOf(path);
        Notification note = takeNotification(path);
        long long now = nowMs();
        // The daemon is looked at after the look, so that one that died
        // before the death signal was asked for is seen too.
        if (note.state == Pending::Content) {
            outcome = {WaitEnd::Found, note};
            break;
        }
        if (getppid() != daemon) {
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
