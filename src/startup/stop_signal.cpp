#include "startup/stop_signal.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "service/listener.h"

static volatile sig_atomic_t daemonPort = 0;

void setDaemonPort(int port)
{
    daemonPort = port;
}

// How long the handler waits for its connection. A full listen queue drops
// the handshake; a blocking connect would then hold the one process that
// accepts for minutes, while the flood it stands in will wake accept anyway.
static const int kConnectTimeoutMs = 1000;

// Sends "TERM" to 127.0.0.1 on port. Reports nothing; a refused connection
// is harmless. Only async-signal-safe calls from here down.
static void sendStopCommand(uint16_t port)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    fcntl(sock, F_SETFL, O_NONBLOCK);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // 127.0.0.1
    address.sin_port = htons(port);
    if (connect(sock, (struct sockaddr*)&address, sizeof address) != 0 && errno == EINPROGRESS) {
        struct pollfd connected = {sock, POLLOUT, 0};
        poll(&connected, 1, kConnectTimeoutMs);
    }
    // When nothing listens the connect was refused; MSG_NOSIGNAL keeps the
    // failed send from raising SIGPIPE and ending the process.
    send(sock, "TERM", 4, MSG_NOSIGNAL);
    close(sock);
}

void onSignal(int signalNumber)
{
    if (signalNumber != SIGTERM)
        return;
    int savedErrno = errno;
    requestStop();
    sendStopCommand((uint16_t)daemonPort);
    errno = savedErrno;
}
