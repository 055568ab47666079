#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

void writeLogLine(FILE* log, const char* text)
{
    if (log == nullptr)
        return;
    fprintf(log, "%s\n", text);
    fflush(log);
}

FILE* openLogFile(const char* path)
{
    // O_NONBLOCK only for the open: a FIFO in the log's place with nobody
    // reading it fails at once instead of hanging the start.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return nullptr;
    fcntl(fd, F_SETFL, O_APPEND);
    FILE* log = fdopen(fd, "w");
    if (log == nullptr)
        close(fd);
    return log;
}

void emptyLogFile(FILE* log)
{
    if (log == nullptr)
        return;
    fflush(log);
    int ignored = ftruncate(fileno(log), 0);
    (void)ignored;
}
