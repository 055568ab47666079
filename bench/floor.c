/*
 * floor: the least a fork-per-connection server can do, as the yardstick
 * for the daemon: accept, fork, one read, one fixed answer (the daemon's
 * 121-byte "no notification" answer), exit. Built both dynamically and
 * statically, since the fork's cost follows the parent's mappings.
 * Usage: floor PORT   (listens on 127.0.0.1 only, runs until killed)
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char answer[] =
    "HTTP/1.1 200 OK\r\nExpires: -1\r\nServer: zez_iredid\r\nConnection: close\r\n"
    "Content-Encoding: text/plain\r\nContent-Length: 1\r\n\r\n0";

static void serve(int sock)
{
    char request[4096];
    ssize_t ignored = read(sock, request, sizeof request);
    ignored = write(sock, answer, sizeof answer - 1);
    (void)ignored;
    _exit(0);
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: floor PORT\n");
        return 2;
    }
    signal(SIGCHLD, SIG_IGN); /* nobody waits for the children */
    signal(SIGPIPE, SIG_IGN);
    int listening = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listening, (struct sockaddr*)&address, sizeof address) < 0 || listen(listening, 128) < 0) {
        perror("floor");
        return 1;
    }
    for (;;) {
        int sock = accept(listening, NULL, NULL);
        if (sock < 0)
            continue;
        pid_t child = fork();
        if (child == 0) {
            close(listening);
            serve(sock);
        }
        close(sock);
    }
}
