// What the database itself allows a write: THREADS writers, each on a name of
// its own, each write one REPLACE of a new text of BYTES bytes over the text
// protocol, its values escaped by the client library. By default each write
// connects, runs its REPLACE and closes, as the service's one pool per
// operation does; with "keep" each writer keeps one connection.
//
//   cc -O2 -pthread -o replace_client bench/replace_client.c $(mariadb_config --cflags --libs)
//   MYSQL_URL=host:port MYSQL_USER=... MYSQL_PASSWORD=...
//   replace_client THREADS SECONDS BYTES [keep]
//
// Prints "RESULT writes/s mean-ms" and fails on the first error.
#include <mysql.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char* host;
static unsigned port;
static const char* user;
static const char* password;
static double seconds;
static size_t bytes;
static int keep;

struct writer {
  pthread_t thread;
  int id;
  long writes;
  double busy;  // seconds spent in writes
};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static MYSQL* connectOrDie(void) {
  MYSQL* db = mysql_init(NULL);
  if (!mysql_real_connect(db, host, user, password, NULL, port, NULL, 0)) {
    fprintf(stderr, "connect: %s\n", mysql_error(db));
    exit(1);
  }
  return db;
}

static void* write_loop(void* arg) {
  struct writer* w = arg;
  char name[32];
  snprintf(name, sizeof name, "replace-client-%d", w->id);
  char* text = malloc(bytes);
  memset(text, 'x', bytes);
  char* query = malloc(2 * bytes + 256);
  MYSQL* kept = keep ? connectOrDie() : NULL;
  double end = now() + seconds;
  while (now() < end) {
    double start = now();
    snprintf(text, bytes, "%015ld\n", w->writes);
    text[strlen(text)] = 'x';
    MYSQL* db = kept ? kept : connectOrDie();
    int n = sprintf(query, "REPLACE INTO quillary.t_posts (name, content) VALUES ('%s', _binary'", name);
    n += mysql_real_escape_string(db, query + n, text, bytes);
    n += sprintf(query + n, "')");
    if (mysql_real_query(db, query, n) != 0) {
      fprintf(stderr, "replace: %s\n", mysql_error(db));
      exit(1);
    }
    if (!kept) mysql_close(db);
    w->busy += now() - start;
    w->writes++;
  }
  if (kept) mysql_close(kept);
  free(query);
  free(text);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: replace_client THREADS SECONDS BYTES [keep]\n");
    return 2;
  }
  int threads = atoi(argv[1]);
  seconds = atof(argv[2]);
  bytes = strtoul(argv[3], NULL, 10);
  keep = argc > 4 && strcmp(argv[4], "keep") == 0;
  const char* url = getenv("MYSQL_URL");
  user = getenv("MYSQL_USER");
  password = getenv("MYSQL_PASSWORD");
  if (!url || !user || !password || bytes < 32) {
    fprintf(stderr, "MYSQL_URL, MYSQL_USER and MYSQL_PASSWORD are needed; BYTES at least 32\n");
    return 2;
  }
  static char hostPart[256];
  const char* colon = strrchr(url, ':');
  snprintf(hostPart, sizeof hostPart, "%.*s", (int)(colon ? colon - url : (long)strlen(url)), url);
  host = hostPart;
  port = colon ? (unsigned)atoi(colon + 1) : 3306;
  mysql_library_init(0, NULL, NULL);
  struct writer* all = calloc(threads, sizeof *all);
  double start = now();
  for (int i = 0; i < threads; ++i) {
    all[i].id = i + 1;
    pthread_create(&all[i].thread, NULL, write_loop, &all[i]);
  }
  long writes = 0;
  double busy = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(all[i].thread, NULL);
    writes += all[i].writes;
    busy += all[i].busy;
  }
  double took = now() - start;
  printf("RESULT %.1f %.3f\n", writes / took, writes ? busy / writes * 1000 : 0);
  return 0;
}
