/*
 * floor: the least a fork-per-connection server can do, as the yardstick
 * for the daemon: accept, fork, one read, one fixed answer (the daemon's
 * 121-byte "no notification" answer, read once at start from the file the
 * harness frames), exit. Built both dynamically and statically, since the
 * fork's cost follows the parent's mappings.
 * Usage: floor PORT ANSWER_FILE   (listens on 127.0.0.1 only, runs until killed)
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

#include "tool.h"

static char* answer;
static size_t answerlen;

static void serve(int sock)
{
    char request[4096];
    ssize_t ignored = read(sock, request, sizeof request);
    ignored = write(sock, answer, answerlen);
    (void)ignored;
    _exit(0);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: floor PORT ANSWER_FILE\n");
        return 2;
    }
    answer = readfile(argv[2], &answerlen);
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
