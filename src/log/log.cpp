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
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE* log = fdopen(fd, "w");
    if (log == nullptr)
        close(fd);
    return log;
}
