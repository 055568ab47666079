/*
 * Exports the daemon's metrics for Prometheus from counters in memory its processes share. Each
 * process bumps a slot with a relaxed atomic increment, with no lock. The slots for the Metric
 * values come first, then the start time and the notification-age histogram. renderMetrics reads
 * every slot and prints the text format into the caller's buffer through put, which marks the
 * output full instead of writing past the buffer. When sharedMetrics() gives null, counting does
 * nothing and rendering prints zeros.
 */
#include "service/metrics.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "service/shared_state.h"

#ifndef ZEZ_VERSION
// Used only as the version label of build_info.
#define ZEZ_VERSION "unknown"
#endif

// The age buckets' upper bounds, in milliseconds: a waiting page sees a
// call in milliseconds, a page that polls once a second within one.
static const long long kAgeBucketsMs[] = {5, 10, 25, 50, 100, 250, 500, 1000, 2000, 5000, 10000, 30000, 60000};
// Thirteen bounds, so thirteen bucket slots; an age above the last bound falls in none of them.
static const size_t kAgeBuckets = sizeof kAgeBucketsMs / sizeof kAgeBucketsMs[0];

// Where each figure lies among the shared counters.
static const size_t kStartTime = (size_t)Metric::Count;
// The slots past the Metric values, in order: the start time, the bucket slots, the number of
// observations, then the sum of their ages in microseconds.
static const size_t kAgeBucket = kStartTime + 1;  // the first of kAgeBuckets, each counting its own range
static const size_t kAgeCount = kAgeBucket + kAgeBuckets;
static const size_t kAgeSumUs = kAgeCount + 1;
// The highest index used must fall inside the shared array, or the age sum would land past its
// end.
static_assert(kAgeSumUs < kSharedMetrics, "more figures than shared counters");

void countMetric(Metric metric)
{
    if (std::atomic<uint64_t>* counters = sharedMetrics())
        counters[(size_t)metric].fetch_add(1, std::memory_order_relaxed);
}

// The real-time clock, asked of the kernel for the reason nowMs gives.
static long long realTimeNs()
{
    struct timespec now;
    // The kernel's seconds and nanoseconds are joined into one count of nanoseconds, the unit of a
    // file's modification time.
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

void markStartTime()
{
    // Stores whole seconds: the nanoseconds divided by 10^9, as start_time_seconds expects.
    if (std::atomic<uint64_t>* counters = sharedMetrics())
        counters[kStartTime].store((uint64_t)(realTimeNs() / 1000000000LL));
}

void observeNotificationAge(long long modifiedNs)
{
    std::atomic<uint64_t>* counters = sharedMetrics();
    if (counters == nullptr)
        return;
    // A file from a host whose clock is ahead would look younger than new.
    long long ageUs = (realTimeNs() - modifiedNs) / 1000;
    // Clamped so a negative age cannot wrap to a huge value in the unsigned sum.
    if (ageUs < 0)
        ageUs = 0;
    size_t bucket = 0;
    // Picks the first bucket whose bound is at least the age. For example, 30 ms is 30000 µs,
    // which passes 5, 10 and 25 ms and stops at bucket 3, the 50 ms bound.
    while (bucket < kAgeBuckets && ageUs > kAgeBucketsMs[bucket] * 1000)
        bucket++;
    // An age over 60 s bumps no bucket but still reaches the count. The +Inf line prints the
    // count, so such ages appear there.
    if (bucket < kAgeBuckets)
        counters[kAgeBucket + bucket].fetch_add(1, std::memory_order_relaxed);
    counters[kAgeSumUs].fetch_add((uint64_t)ageUs, std::memory_order_relaxed);
    counters[kAgeCount].fetch_add(1, std::memory_order_relaxed);
}

// The daemon's children, read from /proc; -1 when that cannot be read.
static long connectionProcesses(pid_t daemon)
{
    char path[64], list[65536];
    // Each entry in this file is a child's pid followed by a space, so counting spaces counts
    // children.
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", (int)daemon, (int)daemon);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long count = 0;
    ssize_t got;
    // Spaces are counted across every chunk read, so a list longer than the buffer is still
    // counted whole.
    while ((got = read(fd, list, sizeof list)) > 0)
        for (ssize_t i = 0; i < got; i++)
            count += list[i] == ' ';
    close(fd);
    // A read error, even after some chunks were counted, gives -1 rather than a partial count.
    return got < 0 ? -1 : count;
}

struct Output {
    char* at;
    size_t left;
    bool full;
};

static void put(Output& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int length = vsnprintf(out.at, out.left, format, args);
    va_end(args);
    // A negative length or one needing the last byte means the text did not fit with its NUL. The
    // position is left as it was, and the whole rendering then reports 0.
    if (length < 0 || (size_t)length >= out.left) {
        out.full = true;
        return;
    }
    out.at += length;
    out.left -= (size_t)length;
}

static void head(Output& out, const char* name, const char* type, const char* help)
{
    // Every family is prefixed zez_iredid_, with its HELP line before its TYPE line.
    put(out, "# HELP zez_iredid_%s %s\n# TYPE zez_iredid_%s %s\n", name, help, name, type);
}

static void counter(Output& out, const char* name, const char* help, uint64_t value)
{
    head(out, name, "counter", help);
    put(out, "zez_iredid_%s %llu\n", name, (unsigned long long)value);
}

struct Labelled {
    const char* label;
    Metric metric;
};

static void labelled(Output& out, const char* name, const char* help, const char* key,
                     std::initializer_list<Labelled> values, const std::atomic<uint64_t>* counters)
{
    head(out, name, "counter", help);
    // Each label pair is one sample line, read from its own counter.
    for (const Labelled& value : values)
        put(out, "zez_iredid_%s{%s=\"%s\"} %llu\n", name, key, value.label,
            (unsigned long long)counters[(size_t)value.metric].load());
}

static void ageHistogram(Output& out, const std::atomic<uint64_t>* counters)
{
    const char* name = "notification_age_seconds";
    head(out, name, "histogram",
         "How long a notification lay, from its file's last write to its hand-over to a client that "
         "acknowledged it: for a page whose poll waits, the time from a call to the agent's screen.");
    uint64_t cumulative = 0;
    // Prometheus buckets are cumulative, so each line adds its own slot to the running total. %g
    // prints the bounds in seconds, 5 ms as 0.005 and 30000 ms as 30.
    for (size_t i = 0; i < kAgeBuckets; i++) {
        cumulative += counters[kAgeBucket + i].load();
        put(out, "zez_iredid_%s_bucket{le=\"%g\"} %llu\n", name, kAgeBucketsMs[i] / 1000.0,
            (unsigned long long)cumulative);
    }
    // Count and sum are loaded separately from the buckets, so a scrape taken during an
    // observation may see one updated and not the other.
    uint64_t count = counters[kAgeCount].load(), sumUs = counters[kAgeSumUs].load();
    put(out, "zez_iredid_%s_bucket{le=\"+Inf\"} %llu\n", name, (unsigned long long)count);
    // Microseconds are printed as seconds with six decimals: 1234567 µs becomes 1.234567.
    put(out, "zez_iredid_%s_sum %llu.%06llu\n", name, (unsigned long long)(sumUs / 1000000),
        (unsigned long long)(sumUs % 1000000));
    put(out, "zez_iredid_%s_count %llu\n", name, (unsigned long long)count);
}

size_t renderMetrics(char* buffer, size_t size, pid_t daemon)
{
    // All-zero counters stand in when there is no shared memory, so the page still has every line.
    static const std::atomic<uint64_t> none[kSharedMetrics] = {};
    const std::atomic<uint64_t>* counters = sharedMetrics() != nullptr ? sharedMetrics() : none;
    Output out = {buffer, size, false};
    labelled(out, "requests_total", "Requests, by what they asked for.", "kind",
             {{"notification", Metric::NotificationRequests},
              {"template", Metric::TemplateRequests},
              {"selftest", Metric::SelfTestRequests},
              {"stop", Metric::StopRequests},
              {"metrics", Metric::MetricsRequests},
              {"unknown", Metric::UnknownRequests}},
             counters);
    counter(out, "notifications_delivered_total", "Notifications whose client acknowledged the whole answer.",
            counters[(size_t)Metric::Delivered].load());
    counter(out, "notifications_put_back_total",
            "Notifications put back for the next poll because their client went before it had them.",
            counters[(size_t)Metric::PutBack].load());
    counter(out, "notifications_replaced_total",
            "Notifications whose client went before it had them, dropped for a newer one written meanwhile.",
            counters[(size_t)Metric::Replaced].load());
    counter(out, "notifications_undeliverable_total",
            "Notification files that cannot be delivered: unreadable or too large (left in place; once a file), "
            "or that could not be put back (left under their claim name).",
            counters[(size_t)Metric::SetAside].load());
    head(out, "waits_in_progress", "gauge", "Notification queries waiting for a call now.");
    put(out, "zez_iredid_waits_in_progress %d\n", waitsInProgress());
    counter(out, "waits_started_total", "Notification queries that began to wait.",
            counters[(size_t)Metric::WaitsStarted].load());
    labelled(out, "waits_ended_total", "Waits that ended, by what ended them.", "reason",
             {{"call", Metric::WaitsEndedByCall},
              {"time_up", Metric::WaitsEndedByTime},
              {"client_gone", Metric::WaitsEndedByClient},
              {"daemon_stop", Metric::WaitsEndedByStop}},
             counters);
    counter(out, "waits_refused_total", "Notification queries that asked to wait beyond a cap, answered at once.",
            counters[(size_t)Metric::WaitsRefused].load());
    // Left out of the page when /proc cannot be read, rather than printed as -1.
    long processes = connectionProcesses(daemon);
    if (processes >= 0) {
        head(out, "connection_processes", "gauge", "Connection processes alive now, this scrape's included.");
        put(out, "zez_iredid_connection_processes %ld\n", processes);
    }
    counter(out, "accepts_failed_total", "Connections that could not be accepted.",
            counters[(size_t)Metric::AcceptsFailed].load());
    counter(out, "forks_failed_total", "Connections closed unserved because no process could be forked.",
            counters[(size_t)Metric::ForksFailed].load());
    labelled(out, "clients_given_up_total", "Clients given up, by what they failed to do in time.", "reason",
             {{"silent", Metric::ClientsSilent}, {"not_reading", Metric::ClientsNotReading}}, counters);
    ageHistogram(out, counters);
    head(out, "start_time_seconds", "gauge", "When the daemon started, in seconds since the Unix epoch.");
    put(out, "zez_iredid_start_time_seconds %llu\n", (unsigned long long)counters[kStartTime].load());
    head(out, "build_info", "gauge", "The daemon's version, as a label; always 1.");
    put(out, "zez_iredid_build_info{version=\"%s\"} 1\n", ZEZ_VERSION);
    // The length written, excluding the NUL. With size 100 and 60 bytes left, that is 40. A buffer
    // of size 0 is full at the first put, so it returns 0.
    return out.full ? 0 : size - out.left;
}
