// A user's pending notification, taken off the disk by exactly one poll.
#pragma once

#include <linux/limits.h>

enum class Pending { None, Empty, Content };

struct Notification {
    Pending state;
    char* content;  // for Content: the whole file, NUL-terminated; release with free()
};

// Takes the regular file at path for this process alone and deletes it:
// Content then. None when there is nothing to take (absent, not a regular
// file, or taken by another poll first); Empty for an empty file, which stays.
Notification takeNotification(const char* path);

// The name beside path under which this process claims a notification:
// unique to this host and process, and never a writer's temporary name.
// False when it would not fit.
bool claimPathFor(char (&claim)[PATH_MAX], const char* path);

// The second half of takeNotification, once the file at path has been
// renamed to claim: reads and deletes a non-empty regular file; anything
// else goes back to path, unless something newer is there by now.
Notification takeClaimed(const char* path, const char* claim);
