#include "service/notification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The answer carries the length in an int, beside 130 bytes of framing.
static const off_t kLargestContent = INT_MAX - 130;

// Reads the whole file; null when it cannot be read or is too large to answer.
static char* readWhole(int fd, off_t size)
{
    if (size > kLargestContent)
        return nullptr;
    char* content = (char*)calloc((size_t)size + 1, 1);
    if (content == nullptr)
        return nullptr;
    size_t have = 0;
    while (have < (size_t)size) {
        ssize_t got = read(fd, content + have, (size_t)size - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        have += (size_t)got;
    }
    return content;
}

// Writers rename ".incoming_call.new.XXXXXX" into place; a claim is
// ".incoming_call.taken.<host>.<pid>", so daemons on several hosts sharing
// the profiles directory never claim under one name (given distinct host
// names). Put together by hand: formatting would fault in more pages of code
// in a new connection process.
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
    const char* base = strrchr(path, '/');
    size_t dirLength = base != nullptr ? (size_t)(base - path) + 1 : 0, hostLength = strlen(host);
    size_t pidLength = (size_t)(pid + sizeof pid - 1 - digits);
    if (dirLength + sizeof kTaken - 1 + hostLength + 1 + pidLength + 1 > sizeof claim)
        return false;
    char* at = (char*)memcpy(claim, path, dirLength) + dirLength;
    at = (char*)memcpy(at, kTaken, sizeof kTaken - 1) + sizeof kTaken - 1;
    for (const char* c = host; *c != '\0'; c++)
        *at++ = *c == '/' ? '_' : *c;  // a host name may hold anything but must not make a path
    *at++ = '.';
    memcpy(at, digits, pidLength + 1);
    return true;
}

// A hard link never replaces anything, on a network file system too. What
// cannot go back (something newer is there, or it is a directory) stays
// under the claim name, except an empty file, which is simply dropped.
static void putBack(const char* path, const char* claim, bool empty)
{
    if (link(claim, path) == 0 || empty)
        unlink(claim);
}

Notification takeClaimed(const char* path, const char* claim)
{
    // O_NONBLOCK: a FIFO swapped in must not hang the process in open.
    int fd = open(claim, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat seen;
    Pending state = Pending::None;
    if (fd >= 0 && fstat(fd, &seen) == 0 && S_ISREG(seen.st_mode))
        state = seen.st_size == 0 ? Pending::Empty : Pending::Content;
    char* content = state == Pending::Content ? readWhole(fd, seen.st_size) : nullptr;
    if (fd >= 0)
        close(fd);
    if (content != nullptr) {
        unlink(claim);
        return {Pending::Content, content};
    }
    // Swapped between the look and the claim, or unreadable: no poll took it.
    putBack(path, claim, state == Pending::Empty);
    return {state == Pending::Empty ? Pending::Empty : Pending::None, nullptr};
}

// Of several polls, on this host or on others sharing the directory, only
// one renames the file; the others find it gone. A file renamed into place
// after the claim is a newer notification and stays for a later poll: the
// claim holds exactly the file it delivers, and only that is deleted. A
// process killed before the rename leaves the notification in place; one
// killed between the rename and the unlink leaves it under the claim name,
// where it counts as delivered and is never served again.
Notification claimNotification(const char* path)
{
    char claim[PATH_MAX];
    if (!claimPathFor(claim, path) || rename(path, claim) != 0)
        return {Pending::None, nullptr};
    return takeClaimed(path, claim);
}
