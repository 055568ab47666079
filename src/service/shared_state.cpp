#include "service/shared_state.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "service/clock.h"

static const int kDefaultPerUser = 8, kMostInTotal = 4096;
// Files reported undeliverable are remembered by a hash of their
// identifiers, in a small table: one pushed out by a collision is at worst
// reported again.
static const size_t kReportedFiles = 256;
static const long long kSweepIntervalMs = 1000;

// A waiting place is the holder's pid in the high half and a hash of the
// user id in the low half, written in one atomic step; 0 is a free place.
struct SharedState {
    std::atomic<int> stopping;
    std::atomic<long long> sweptAtMs;  // when the places were last swept for dead holders
    int perUser, places;
    uint32_t seed;  // for the user id hash: ids that collide cannot be chosen from outside
    std::atomic<uint64_t> reported[kReportedFiles];
    std::atomic<uint64_t> metrics[kSharedMetrics];
};

static SharedState* shared = nullptr;
static bool unmapped = false;  // asked for, and not had
static std::atomic<uint64_t>* place = nullptr;  // shared->places of them, after the state
static std::atomic<uint64_t>* heldPlace = nullptr;  // this process's, if any

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the shared memory needs lock-free atomics");

// Half the limit, if there is one below what is asked.
static long halfOfLimit(long asked, unsigned long long limit)
{
    return limit / 2 < (unsigned long long)asked ? (long)(limit / 2) : asked;
}

// The lowest pids.max on the way from the process's cgroup to the root, in
// either cgroup hierarchy; none where there is no such file.
static long lowerToPidsMax(long asked)
{
    std::ifstream membership("/proc/self/cgroup");
    std::string line;
    while (std::getline(membership, line)) {
        std::string base;
        if (line.compare(0, 3, "0::") == 0)
            base = "/sys/fs/cgroup";
        else if (line.find(":pids:") != std::string::npos)
            base = "/sys/fs/cgroup/pids";
        else
            continue;
        std::string group = line.substr(line.find(':', line.find(':') + 1) + 1);
        for (;;) {
            std::ifstream limit(base + (group == "/" ? "" : group) + "/pids.max");
            unsigned long long value;
            if (limit >> value)
                asked = halfOfLimit(asked, value);
            if (group == "/" || group.empty())
                break;
            group.erase(group.rfind('/') == 0 ? 1 : group.rfind('/'));
        }
    }
    return asked;
}

static bool holderAlive(uint64_t entry)
{
    pid_t holder = (pid_t)(entry >> 32);
    return kill(holder, 0) == 0 || errno == EPERM;
}

std::atomic<uint64_t>* sharedMetrics()
{
    return shared != nullptr ? shared->metrics : nullptr;
}

int waitsInProgress()
{
    if (shared == nullptr)
        return 0;
    int count = 0;
    for (int i = 0; i < shared->places; i++) {
        uint64_t entry = place[i].load(std::memory_order_relaxed);
        if (entry != 0 && holderAlive(entry))
            count++;
    }
    return count;
}

WaitCaps defaultWaitCaps()
{
    long total = kMostInTotal;
    struct rlimit processes;
    if (getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY)
        total = halfOfLimit(total, processes.rlim_cur);
    total = lowerToPidsMax(total);
    return {kDefaultPerUser, (int)total};
}

bool openSharedState(WaitCaps caps)
{
    size_t places = caps.inTotal > 0 ? (size_t)caps.inTotal : 1;
    size_t size = sizeof(SharedState) + places * sizeof(std::atomic<uint64_t>);
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        unmapped = true;
        return false;
    }
    // Fresh anonymous pages are zero: every place free, nothing reported.
    shared = static_cast<SharedState*>(memory);
    place = reinterpret_cast<std::atomic<uint64_t>*>(shared + 1);
    shared->perUser = caps.perUser;
    shared->places = caps.inTotal;
    if (getrandom(&shared->seed, sizeof shared->seed, GRND_NONBLOCK) != sizeof shared->seed)
        shared->seed = (uint32_t)getpid() * 2654435761u;
    return true;
}

// FNV-1a, from a per-daemon seed; never 0, so that a place in use is never 0.
static uint32_t userKey(const char* userId)
{
    uint32_t hash = 2166136261u ^ shared->seed;
    for (const char* c = userId; *c != '\0'; c++)
        hash = (hash ^ (uint8_t)*c) * 16777619u;
    return hash != 0 ? hash : 1;
}

// Frees the place if it still holds entry and its holder is gone.
static bool freeIfDead(std::atomic<uint64_t>& taken, uint64_t entry)
{
    return !holderAlive(entry) && taken.compare_exchange_strong(entry, 0);
}

static std::atomic<uint64_t>* takeFreePlace(uint64_t mine)
{
    int start = (int)((mine >> 32) % (uint64_t)shared->places);
    for (int i = 0; i < shared->places; i++) {
        std::atomic<uint64_t>& candidate = place[(start + i) % shared->places];
        uint64_t free = 0;
        if (candidate.load(std::memory_order_relaxed) == 0 && candidate.compare_exchange_strong(free, mine))
            return &candidate;
    }
    return nullptr;
}

// Places held for key, this process's included; only live holders count
// once the count is above the cap.
static int holdersOf(uint32_t key, bool checkAlive)
{
    int count = 0;
    for (int i = 0; i < shared->places; i++) {
        uint64_t entry = place[i].load(std::memory_order_relaxed);
        if (entry == 0 || (uint32_t)entry != key)
            continue;
        if (checkAlive && freeIfDead(place[i], entry))
            continue;
        count++;
    }
    return count;
}

bool takeWaitPlace(const char* userId)
{
    if (shared == nullptr)
        return !unmapped;
    if (shared->places <= 0 || shared->perUser <= 0)
        return false;
    uint32_t key = userKey(userId);
    uint64_t entry = (uint64_t)(uint32_t)getpid() << 32 | key;
    std::atomic<uint64_t>* taken = takeFreePlace(entry);
    long long now = nowMs(), swept = shared->sweptAtMs.load();
    if (taken == nullptr && now - swept >= kSweepIntervalMs && shared->sweptAtMs.compare_exchange_strong(swept, now)) {
        // Full: the places of waiters that were killed come back, looked for
        // at most once a second, as that takes a system call a place.
        for (int i = 0; i < shared->places; i++) {
            uint64_t other = place[i].load(std::memory_order_relaxed);
            if (other != 0)
                freeIfDead(place[i], other);
        }
        taken = takeFreePlace(entry);
    }
    if (taken == nullptr)
        return false;
    heldPlace = taken;
    // Taken first, counted after: of waiters that come at once, each sees
    // the others, so the cap is never exceeded (at worst all of them yield).
    if (holdersOf(key, false) > shared->perUser && holdersOf(key, true) > shared->perUser) {
        releaseWaitPlace();
        return false;
    }
    return true;
}

void releaseWaitPlace()
{
    if (heldPlace != nullptr)
        heldPlace->store(0);
    heldPlace = nullptr;
}

void announceStop()
{
    if (shared == nullptr)
        return;
    shared->stopping.store(1);
    // To the daemon's process group: the daemon and its connection processes.
    kill(0, SIGIO);
}

bool isStopAnnounced()
{
    return shared != nullptr && shared->stopping.load() != 0;
}

bool firstReportOf(dev_t dev, ino_t ino, long long modifiedNs, off_t size)
{
    if (shared == nullptr)
        return true;
    uint64_t key = 1469598103934665603ull;
    for (uint64_t part : {(uint64_t)dev, (uint64_t)ino, (uint64_t)modifiedNs, (uint64_t)size})
        key = (key ^ part) * 1099511628211ull;
    key |= 1;
    return shared->reported[key % kReportedFiles].exchange(key) != key;
}
