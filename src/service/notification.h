// A user's pending notification, taken off the disk by exactly one poll and
// deleted only once its client has it.
#pragma once

#include <linux/limits.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdio>

enum class Pending { None, Empty, Content };

struct Notification {
    Pending state;
    char* content;  // for Content: the whole file, NUL-terminated; release with free()
};

// What lies at path, without taking it: None (absent, or not a regular
// file), Empty, or Content (a file to claim); seen is what lstat found.
// Inline: most polls find nothing, and so run on the caller's pages of code
// alone, which spares a new connection process a page fault.
inline Pending lookAt(const char* path, struct stat& seen)
{
    if (lstat(path, &seen) != 0 || !S_ISREG(seen.st_mode))
        return Pending::None;
    return seen.st_size == 0 ? Pending::Empty : Pending::Content;
}

// A client that has reset its connection can take nothing: nothing is
// claimed for it. (One that has only closed its sending side may still be
// reading, so it counts as there.)
inline bool clientHasReset(int sock)
{
    struct pollfd client = {sock, POLLIN | POLLRDHUP, 0};
    return poll(&client, 1, 0) == 1 && (client.revents & (POLLERR | POLLHUP)) != 0;
}

// Takes the regular file at path for this process alone: Content then, the
// file held under this process's claim name until settleClaim. None when
// there is nothing to take (absent, not a regular file, taken by another poll
// first, or undeliverable: unreadable or too large, which is put back and
// logged once); Empty for an empty file, which stays.
Notification claimNotification(const char* path, FILE* log);

// The name beside path under which this process claims a notification:
// the host, the pid and a tag drawn by this process, and never a writer's
// temporary name.
// False when it would not fit.
bool claimPathFor(char (&claim)[PATH_MAX], const char* path);

// The second half of claimNotification, once the file at path has been
// renamed to claim: reads a non-empty regular file and holds it; anything
// else goes back to path, unless something newer is there by now.
Notification takeClaimed(const char* path, const char* claim, FILE* log);

// Ends the claim this process holds, if any: a delivered notification is
// deleted; one whose client did not take it goes back under its name for the
// next poll, unless a newer one has been put there meanwhile (the older is
// then dropped and logged as replaced).
void settleClaim(bool delivered, FILE* log);

// The handler of SIGIO for a process that may hold a notification: once the
// daemon has announced its stop, the notification is handed over within a
// few seconds or put back, before the daemon exits.
void onStopSignal(int);

// settleClaim(false) for a signal handler, which can only log fixed text.
void putBackClaimFromSignal(int logFd);
