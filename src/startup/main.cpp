// zez_iredid: the CRM's computer-telephony link. Reads the CRM's settings,
// then detaches and serves requests until SIGTERM.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "startup/command_line.h"
#include "startup/daemon.h"

// Descriptors 0 to 2 are closed later on; if the caller left any of them
// closed, the log or the start-up pipe could take its number and be lost.
// Anything above them was the caller's (a web server's listening socket,
// say) and would otherwise live on in the daemon and every child.
static void settleDescriptors()
{
    close_range(3, ~0U, 0);
    int fd;
    while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= 2)
        ;
    if (fd > 2)
        close(fd);
}

int main(int argc, char** argv)
{
    settleDescriptors();
    StartupValues values;
    if (!loadConfiguration(argc, argv, values, stdout))
        return 1;
    launchDaemon(argc, argv, values);
}
