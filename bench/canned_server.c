// The most this machine allows for one GET /api/health: a server that answers
// every request head it reads with the bytes Quillary answers to it, canned,
// with no parsing, no log and no state but the bytes of an unfinished head.
//
//   cc -O2 -pthread -o canned_server bench/canned_server.c
//   canned_server PORT [THREADS]
//
// THREADS (default: the cores the process may run on) threads each accept on a
// socket of their own bound to PORT with SO_REUSEPORT, with Quillary's socket
// options, and serve their connections from one level-triggered epoll set: one
// recv per readiness (and one at once after accepting), one send for all the
// heads it completed. A head ends at its blank line; one that says
// "Connection: close" is answered with that header and its connection closed.
// A client that does not take its answers at once, or whose head outgrows
// 4 KiB, is dropped.
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#define HEAD                                                                           \
  "HTTP/1.1 200 OK\r\nX-Ratelimit-Limit: 150\r\nX-Ratelimit-Remaining: 149\r\n"        \
  "X-Ratelimit-Reset: 1797848363\r\nContent-Type: application/json; charset=utf-8\r\n" \
  "Date: Mon, 21 Dec 2026 10:14:23 GMT\r\nContent-Length: 21\r\n"
#define BODY "{\"message\":\"Healthy\"}"
static const char kept[] = HEAD "\r\n" BODY;
static const char closing[] = HEAD "Connection: close\r\n\r\n" BODY;

struct connection {
  int fd;
  size_t length;
  char data[4096];
};

static int port;

static void drop(struct connection* c) {
  close(c->fd);
  free(c);
}

// Answers the complete heads in c's bytes; returns 0 when c is to be dropped.
static int answer(struct connection* c) {
  char out[64 * sizeof closing];
  size_t length = 0;
  char *head = c->data, *end;
  while ((end = strstr(head, "\r\n\r\n")) != NULL) {
    end[2] = '\0';
    int closes = strcasestr(head, "\nconnection: close\r") != NULL;
    const char* bytes = closes ? closing : kept;
    size_t size = closes ? sizeof closing - 1 : sizeof kept - 1;
    if (length + size > sizeof out) {
      if (send(c->fd, out, length, MSG_NOSIGNAL) != (ssize_t)length) return 0;
      length = 0;
    }
    memcpy(out + length, bytes, size);
    length += size;
    head = end + 4;
    if (closes) break;
  }
  if (length > 0 && send(c->fd, out, length, MSG_NOSIGNAL) != (ssize_t)length) return 0;
  if (end != NULL) return 0;  // answered "Connection: close"
  c->length -= (size_t)(head - c->data);
  memmove(c->data, head, c->length);
  return c->length < sizeof c->data - 1;
}

// Reads what has arrived and answers it; returns 0 when c is to be dropped.
static int readable(struct connection* c) {
  ssize_t got = recv(c->fd, c->data + c->length, sizeof c->data - 1 - c->length, 0);
  if (got < 0 && errno == EAGAIN) return 1;
  if (got <= 0) return 0;
  c->length += (size_t)got;
  c->data[c->length] = '\0';
  return answer(c);
}

static void* serve(void* unused) {
  (void)unused;
  int listener = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int no = 0, yes = 1, defer = 1;
  setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
  struct sockaddr_in6 address = {.sin6_family = AF_INET6, .sin6_port = htons(port)};
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    perror("canned_server: listen");
    exit(1);
  }
  int set = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event event = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(set, EPOLL_CTL_ADD, listener, &event);
  struct epoll_event events[256];
  for (;;) {
    int ready = epoll_wait(set, events, 256, -1);
    for (int i = 0; i < ready; i++) {
      struct connection* c = events[i].data.ptr;
      if (c == NULL) {
        int fd;
        while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          if ((event.data.ptr = c = malloc(sizeof *c)) == NULL) {
            close(fd);
            continue;
          }
          c->fd = fd;
          c->length = 0;
          // Its first bytes are usually there (TCP_DEFER_ACCEPT): a request
          // with "Connection: close" is then over before it joins the set.
          if (!readable(c))
            drop(c);
          else
            epoll_ctl(set, EPOLL_CTL_ADD, fd, &event);
        }
        continue;
      }
      if (!readable(c)) drop(c);
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: canned_server PORT [THREADS]\n");
    return 2;
  }
  port = atoi(argv[1]);
  cpu_set_t cpus;
  int threads = argc > 2                                        ? atoi(argv[2])
                : sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                                : 1;
  for (int i = 1; i < threads; i++) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, serve, NULL) != 0) {
      perror("canned_server: thread");
      return 1;
    }
  }
  serve(NULL);
}
