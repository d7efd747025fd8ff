// What checking and resetting a kept connection costs against connecting
// anew: CALLS calls in a row of each of a connect, log-in and close; a
// mysql_reset_connection; a mysql_ping; and the smallest statement, DO 1.
//
//   cc -O2 -o round_trip_client bench/round_trip_client.c $(mariadb_config --cflags --libs)
//   MYSQL_URL=host:port MYSQL_USER=... MYSQL_PASSWORD=... round_trip_client [CALLS]
//
// Prints the mean time of each in microseconds and fails on the first error.
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char* host;
static unsigned port;
static const char* user;
static const char* password;

static double microseconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static void fail(MYSQL* db) {
  fprintf(stderr, "%s\n", mysql_error(db));
  exit(1);
}

static MYSQL* open_connection(void) {
  MYSQL* db = mysql_init(NULL);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(db, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(db, host, user, password, NULL, port, NULL, 0)) fail(db);
  return db;
}

int main(int argc, char** argv) {
  const char* url = getenv("MYSQL_URL");
  user = getenv("MYSQL_USER");
  password = getenv("MYSQL_PASSWORD");
  const char* colon = url ? strrchr(url, ':') : NULL;
  if (!colon || !user || !password) {
    fprintf(stderr, "MYSQL_URL=host:port, MYSQL_USER and MYSQL_PASSWORD must be set\n");
    return 2;
  }
  static char hostname[256];
  snprintf(hostname, sizeof hostname, "%.*s", (int)(colon - url), url);
  host = hostname;
  port = (unsigned)atoi(colon + 1);
  int calls = argc > 1 ? atoi(argv[1]) : 2000;

  double start = microseconds();
  for (int i = 0; i < calls; ++i) mysql_close(open_connection());
  printf("connect, log-in and close: %.1f us\n", (microseconds() - start) / calls);

  MYSQL* db = open_connection();
  start = microseconds();
  for (int i = 0; i < calls; ++i) {
    if (mysql_reset_connection(db)) fail(db);
  }
  printf("mysql_reset_connection: %.1f us\n", (microseconds() - start) / calls);
  start = microseconds();
  for (int i = 0; i < calls; ++i) {
    if (mysql_ping(db)) fail(db);
  }
  printf("mysql_ping: %.1f us\n", (microseconds() - start) / calls);
  start = microseconds();
  for (int i = 0; i < calls; ++i) {
    if (mysql_real_query(db, "DO 1", 4)) fail(db);
  }
  printf("DO 1: %.1f us\n", (microseconds() - start) / calls);
  mysql_close(db);
  return 0;
}
