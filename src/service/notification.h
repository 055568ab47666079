// A user's pending notification, taken off the disk by exactly one poll.
#pragma once

#include <linux/limits.h>
#include <sys/stat.h>

enum class Pending { None, Empty, Content };

struct Notification {
    Pending state;
    char* content;  // for Content: the whole file, NUL-terminated; release with free()
};

// Takes what the look found: the regular, non-empty file at path.
Notification claimNotification(const char* path);

// What lies at path, without taking it: None (absent, or not a regular
// file), Empty, or Content (a file to claim); seen is what lstat found.
inline Pending lookAt(const char* path, struct stat& seen)
{
    if (lstat(path, &seen) != 0 || !S_ISREG(seen.st_mode))
        return Pending::None;
    return seen.st_size == 0 ? Pending::Empty : Pending::Content;
}

// Takes the regular file at path for this process alone and deletes it:
// Content then. None when there is nothing to take (absent, not a regular
// file, or taken by another poll first); Empty for an empty file, which stays.
// The look is inline: most polls find nothing, and so run on the caller's
// pages of code alone, which spares a new connection process a page fault.
inline Notification takeNotification(const char* path)
{
    struct stat seen;
    Pending found = lookAt(path, seen);
    if (found != Pending::Content)
        return {found, nullptr};  // an empty file is being written, perhaps: left for a later poll
    return claimNotification(path);
}

// The name beside path under which this process claims a notification:
// unique to this host and process, and never a writer's temporary name.
// False when it would not fit.
bool claimPathFor(char (&claim)[PATH_MAX], const char* path);

// The second half of takeNotification, once the file at path has been
// renamed to claim: reads and deletes a non-empty regular file; anything
// else goes back to path, unless something newer is there by now.
Notification takeClaimed(const char* path, const char* claim);
