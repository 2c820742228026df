/* The least a gateway must do, for bench_cost to hold the gateway's cost a sample against: poll
 * the requests of a plan file on each line (one thread a line, sleeping in poll() through each
 * reply), put every cycle's samples into one SQLite file in WAL with one transaction a cycle, and
 * publish every sample at QoS 1 (retained) with libmosquitto. No reconnects, no store and
 * forward, no checks beyond the reply's length and lead: a yardstick, not a product.
 *   minimal_gateway PLAN DB BROKER_PORT
 * PLAN: "line NAME PATH" then its "req STATION KIND START COUNT REPLY_LENGTH FRAME" lines, FRAME
 * the request after its ENQ, KIND W (words), B (bits, a character each) or P (bits, 16 a word),
 * COUNT the samples it carries. Ends on SIGTERM, printing its samples. */
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define MAX_LINES 16
#define MAX_REQS 64

typedef struct {
    int station, start, count, replyLength;
    char kind;
    char frame[128];
} Req;
typedef struct {
    char name[32], path[256];
    Req reqs[MAX_REQS];
    int nreqs;
    long samples;
} Line;

static Line lines[MAX_LINES];
static int nlines;
static sqlite3 *db;
static sqlite3_stmt *insert;
static pthread_mutex_t dbLock = PTHREAD_MUTEX_INITIALIZER;
static struct mosquitto *mq;
static volatile sig_atomic_t stopping;

static void onTerm(int sig)
{
    (void)sig;
    stopping = 1;
}

static int readReply(int fd, char *buf, int want)
{
    int got = 0;
    while (got < want && !stopping) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            return -1;
        const ssize_t n = read(fd, buf + got, (size_t)(want - got));
        if (n <= 0)
            return -1;
        got += (int)n;
    }
    return got;
}

static void *pollLine(void *arg)
{
    Line *l = arg;
    const int fd = open(l->path, O_RDWR | O_NOCTTY);
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
    char reply[512], frame[130], device[16], topic[96], payload[160];
    double values[MAX_REQS][256];
    int ok[MAX_REQS];
    struct timespec sent[MAX_REQS];
    while (!stopping) {
        for (int r = 0; r < l->nreqs && !stopping; ++r) {
            const Req *q = &l->reqs[r];
            const int n = snprintf(frame, sizeof frame, "\x05%s", q->frame);
            clock_gettime(CLOCK_REALTIME, &sent[r]);
            ok[r] = write(fd, frame, (size_t)n) == n &&
                    readReply(fd, reply, q->replyLength) == q->replyLength && reply[0] == 2;
            for (int i = 0; ok[r] && i < q->count; ++i) {
                char digits[5] = {0};
                if (q->kind == 'B') {
                    values[r][i] = reply[5 + i] == '1';
                } else {
                    memcpy(digits, reply + 5 + 4 * (q->kind == 'P' ? i / 16 : i), 4);
                    const long word = strtol(digits, NULL, 16);
                    values[r][i] = q->kind == 'P' ? (word >> (i % 16)) & 1 : (double)(short)word;
                }
            }
        }
        /* The file first, one transaction the cycle, under the one lock of the file; then the
         * broker, outside it. */
        char times[MAX_REQS][32];
        for (int r = 0; r < l->nreqs; ++r) {
            struct tm tm;
            gmtime_r(&sent[r].tv_sec, &tm);
            const size_t at = strftime(times[r], sizeof times[r], "%Y-%m-%dT%H:%M:%S", &tm);
            snprintf(times[r] + at, sizeof times[r] - at, ".%03ldZ", sent[r].tv_nsec / 1000000);
        }
        pthread_mutex_lock(&dbLock);
        sqlite3_exec(db, "BEGIN", NULL, NULL, NULL);
        for (int r = 0; r < l->nreqs; ++r) {
            const Req *q = &l->reqs[r];
            for (int i = 0; i < q->count; ++i) {
                snprintf(device, sizeof device, "%c%d", q->kind == 'W' ? 'D' : 'M', q->start + i);
                sqlite3_bind_text(insert, 1, times[r], -1, SQLITE_STATIC);
                sqlite3_bind_int(insert, 2, q->station);
                sqlite3_bind_text(insert, 3, device, -1, SQLITE_STATIC);
                if (ok[r])
                    sqlite3_bind_double(insert, 4, values[r][i]);
                else
                    sqlite3_bind_null(insert, 4);
                sqlite3_bind_text(insert, 5, ok[r] ? "ok" : "timeout", -1, SQLITE_STATIC);
                sqlite3_step(insert);
                sqlite3_reset(insert);
            }
        }
        sqlite3_exec(db, "COMMIT", NULL, NULL, NULL);
        pthread_mutex_unlock(&dbLock);
        for (int r = 0; r < l->nreqs; ++r) {
            const Req *q = &l->reqs[r];
            for (int i = 0; i < q->count; ++i) {
                snprintf(device, sizeof device, "%c%d", q->kind == 'W' ? 'D' : 'M', q->start + i);
                snprintf(topic, sizeof topic, "min/%s/%02X/%s", l->name, q->station, device);
                const int len =
                    ok[r] ? snprintf(payload, sizeof payload,
                                     "{\"value\": %g, \"time\": \"%s\", \"status\": \"ok\"}",
                                     values[r][i], times[r])
                          : snprintf(payload, sizeof payload,
                                     "{\"value\": null, \"time\": \"%s\", \"status\": "
                                     "\"timeout\"}",
                                     times[r]);
                mosquitto_publish(mq, NULL, topic, len, payload, 1, true);
                ++l->samples;
            }
        }
    }
    close(fd);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: minimal_gateway PLAN DB BROKER_PORT\n");
        return 2;
    }
    FILE *planFile = fopen(argv[1], "r");
    char word[8];
    while (planFile && fscanf(planFile, "%7s", word) == 1) {
        if (strcmp(word, "line") == 0 && nlines < MAX_LINES) {
            Line *l = &lines[nlines++];
            if (fscanf(planFile, "%31s %255s", l->name, l->path) != 2)
                return 2;
        } else if (strcmp(word, "req") == 0 && nlines > 0 && lines[nlines - 1].nreqs < MAX_REQS) {
            Line *l = &lines[nlines - 1];
            Req *q = &l->reqs[l->nreqs++];
            if (fscanf(planFile, "%d %c %d %d %d %127s", &q->station, &q->kind, &q->start,
                       &q->count, &q->replyLength, q->frame) != 6)
                return 2;
        }
    }
    if (!planFile || nlines == 0)
        return 2;
    fclose(planFile);
    signal(SIGTERM, onTerm);
    sqlite3_open(argv[2], &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE IF NOT EXISTS "
                 "sample(id INTEGER PRIMARY KEY, time TEXT, station INTEGER, device TEXT, value "
                 "NUMERIC, status TEXT)",
                 NULL, NULL, NULL);
    sqlite3_prepare_v2(db,
                       "INSERT INTO sample(time, station, device, value, status) "
                       "VALUES(?, ?, ?, ?, ?)",
                       -1, &insert, NULL);
    mosquitto_lib_init();
    mq = mosquitto_new(NULL, true, NULL);
    if (!mq || mosquitto_connect(mq, "127.0.0.1", atoi(argv[3]), 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mq) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "minimal_gateway: no broker\n");
        return 1;
    }
    pthread_t threads[MAX_LINES];
    for (int i = 0; i < nlines; ++i)
        pthread_create(&threads[i], NULL, pollLine, &lines[i]);
    fprintf(stderr, "minimal_gateway: polling %d lines\n", nlines);
    long samples = 0;
    for (int i = 0; i < nlines; ++i) {
        pthread_join(threads[i], NULL);
        samples += lines[i].samples;
    }
    mosquitto_disconnect(mq);
    mosquitto_loop_stop(mq, false);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    fprintf(stderr, "minimal_gateway: %ld samples\n", samples);
    return 0;
}
