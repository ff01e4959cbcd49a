// A long-distance link between two TUN devices, for bench/wan/run: every IP packet read from one
// device is written to the other after a random loss, a drop-tail queue in front of a bottleneck
// of the given rate, and a one-way delay of half the round trip. Both directions are independent
// links with the same settings. The packets themselves are never looked at, so the two ends are
// plain point-to-point addresses in their own namespaces.
//
//   wan-relay --dev-a NAME --dev-b NAME [--rtt-ms 80] [--rate-mbit 200] [--loss-pct 0.01]
//             [--queue-ms 50] [--seed 1]
//
// It creates both devices in its own namespace (the runner then moves them), prints "ready" and
// forwards until SIGTERM or SIGINT; SIGUSR1 prints the counters so far, and so does the end.
// The bottleneck is a virtual clock: a packet leaves the queue when the packets before it have
// been sent at the rate, which is a token bucket holding one packet; a packet finding more than
// the queue's worth of bytes still waiting is dropped, as a router's tail drop would.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

enum {
  SLOT_BYTES = 2048,     // an Ethernet-sized MTU and more; larger packets are counted and dropped
  RING_SLOTS = 1 << 15,  // packets queued or on the wire per direction (1 Gbit/s, 10 ms each
                         // way and a 50 ms queue hold about 5,000 full packets)
  READ_BATCH = 64,       // packets read from one device before looking at the other
};

struct packet {
  uint64_t due_ns;  // when it reaches the far end
  uint32_t length;
  unsigned char data[SLOT_BYTES];
};

struct counters {
  uint64_t packets_in, bytes_in, packets_out, bytes_out, lost, overflow, errors;
};

struct direction {
  const char* name;
  int from, to;
  struct packet* ring;
  uint32_t head, count;
  uint64_t busy_until_ns;  // when the bottleneck has sent every packet queued so far
  struct counters c;
};

struct link {
  uint64_t delay_ns;        // one way
  double ns_per_byte;       // 0: no rate limit
  uint64_t queue_bytes;     // bytes allowed to wait for the bottleneck
  uint64_t loss_threshold;  // a packet is lost when a random 64-bit draw is below it
  uint64_t rng;
};

static volatile sig_atomic_t stop_requested, report_requested;

static void on_signal(int number) {
  if (number == SIGUSR1)
    report_requested = 1;
  else
    stop_requested = 1;
}

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static uint64_t next_random(struct link* l) {  // xorshift64*
  l->rng ^= l->rng >> 12;
  l->rng ^= l->rng << 25;
  l->rng ^= l->rng >> 27;
  return l->rng * 2685821657736338717ull;
}

static int open_tun(const char* name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    perror("wan-relay: /dev/net/tun");
    exit(1);
  }
  struct ifreq request;
  memset(&request, 0, sizeof request);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (strlen(name) >= sizeof request.ifr_name) {
    fprintf(stderr, "wan-relay: device name too long: %s\n", name);
    exit(2);
  }
  strcpy(request.ifr_name, name);
  if (ioctl(fd, TUNSETIFF, &request) < 0) {
    fprintf(stderr, "wan-relay: TUNSETIFF %s: %s\n", name, strerror(errno));
    exit(1);
  }
  return fd;
}

// Reads what the device holds (a batch at most) and queues it for the far end.
static void take_in(struct direction* d, struct link* l, uint64_t now) {
  static unsigned char discard[65536];
  for (int i = 0; i < READ_BATCH; ++i) {
    struct packet* slot =
        d->count < RING_SLOTS ? &d->ring[(d->head + d->count) % RING_SLOTS] : NULL;
    unsigned char* buffer = slot ? slot->data : discard;
    ssize_t n = read(d->from, buffer, slot ? SLOT_BYTES : sizeof discard);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) ++d->c.errors;
      return;
    }
    ++d->c.packets_in;
    d->c.bytes_in += (uint64_t)n;
    if (!slot || n > SLOT_BYTES - 1) {
      ++d->c.overflow;
      continue;
    }
    if (l->loss_threshold && next_random(l) < l->loss_threshold) {
      ++d->c.lost;
      continue;
    }
    uint64_t start = d->busy_until_ns > now ? d->busy_until_ns : now;
    if (l->ns_per_byte > 0) {
      uint64_t waiting = (uint64_t)((double)(start - now) / l->ns_per_byte);
      if (waiting + (uint64_t)n > l->queue_bytes) {
        ++d->c.overflow;
        continue;
      }
      d->busy_until_ns = start + (uint64_t)((double)n * l->ns_per_byte);
    } else {
      d->busy_until_ns = now;
    }
    slot->length = (uint32_t)n;
    slot->due_ns = d->busy_until_ns + l->delay_ns;
    ++d->count;
  }
}

// Writes every packet whose time has come; gives when the next one is due (0: none queued).
static uint64_t hand_out(struct direction* d, uint64_t now) {
  while (d->count) {
    struct packet* p = &d->ring[d->head];
    if (p->due_ns > now) return p->due_ns;
    if (write(d->to, p->data, p->length) == (ssize_t)p->length) {
      ++d->c.packets_out;
      d->c.bytes_out += p->length;
    } else {
      ++d->c.errors;
    }
    d->head = (d->head + 1) % RING_SLOTS;
    --d->count;
  }
  return 0;
}

static void report(const struct direction* dirs, uint64_t started) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  double cpu = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  printf("stats seconds=%.3f cpu_seconds=%.3f", (double)(now_ns() - started) / 1e9, cpu);
  for (int i = 0; i < 2; ++i) {
    const struct counters* c = &dirs[i].c;
    printf(
        " %s.packets_in=%llu %s.bytes_in=%llu %s.packets_out=%llu %s.bytes_out=%llu"
        " %s.lost=%llu %s.overflow=%llu %s.errors=%llu",
        dirs[i].name, (unsigned long long)c->packets_in, dirs[i].name,
        (unsigned long long)c->bytes_in, dirs[i].name, (unsigned long long)c->packets_out,
        dirs[i].name, (unsigned long long)c->bytes_out, dirs[i].name, (unsigned long long)c->lost,
        dirs[i].name, (unsigned long long)c->overflow, dirs[i].name, (unsigned long long)c->errors);
  }
  printf("\n");
  fflush(stdout);
}

static double number(const char* option, const char* text) {
  char* end;
  double value = strtod(text, &end);
  if (*text == '\0' || *end != '\0' || value < 0) {
    fprintf(stderr, "wan-relay: %s wants a number >= 0, got %s\n", option, text);
    exit(2);
  }
  return value;
}

int main(int argc, char** argv) {
  const char *dev_a = NULL, *dev_b = NULL;
  double rtt_ms = 80, rate_mbit = 200, loss_pct = 0.01, queue_ms = 50, seed = 1;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) {
      fprintf(stderr, "wan-relay: %s wants a value\n", argv[i]);
      return 2;
    }
    const char *option = argv[i], *value = argv[++i];
    if (!strcmp(option, "--dev-a"))
      dev_a = value;
    else if (!strcmp(option, "--dev-b"))
      dev_b = value;
    else if (!strcmp(option, "--rtt-ms"))
      rtt_ms = number(option, value);
    else if (!strcmp(option, "--rate-mbit"))
      rate_mbit = number(option, value);
    else if (!strcmp(option, "--loss-pct"))
      loss_pct = number(option, value);
    else if (!strcmp(option, "--queue-ms"))
      queue_ms = number(option, value);
    else if (!strcmp(option, "--seed"))
      seed = number(option, value);
    else {
      fprintf(stderr, "wan-relay: unknown option %s\n", option);
      return 2;
    }
  }
  if (!dev_a || !dev_b || loss_pct > 100) {
    fprintf(stderr, "wan-relay: --dev-a and --dev-b are needed; --loss-pct is at most 100\n");
    return 2;
  }

  struct link l = {.delay_ns = (uint64_t)(rtt_ms * 1e6 / 2), .rng = (uint64_t)seed * 2 + 1};
  if (rate_mbit > 0) {
    l.ns_per_byte = 8e3 / rate_mbit;
    // At least a few full packets, or a queue of a fraction of a millisecond refuses all.
    l.queue_bytes = (uint64_t)(queue_ms * 1e6 / l.ns_per_byte);
    if (l.queue_bytes < 4 * SLOT_BYTES) l.queue_bytes = 4 * SLOT_BYTES;
  }
  l.loss_threshold = (uint64_t)(loss_pct / 100 * 18446744073709551615.0);

  struct direction dirs[2] = {
      {.name = "a_to_b", .from = open_tun(dev_a)},
      {.name = "b_to_a", .from = open_tun(dev_b)},
  };
  dirs[0].to = dirs[1].from;
  dirs[1].to = dirs[0].from;
  for (int i = 0; i < 2; ++i) {
    dirs[i].ring = calloc(RING_SLOTS, sizeof(struct packet));
    if (!dirs[i].ring) {
      fprintf(stderr, "wan-relay: out of memory\n");
      return 1;
    }
  }

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;  // no SA_RESTART: a signal ends the wait at once
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGUSR1, &action, NULL);

  uint64_t started = now_ns();
  printf("ready rtt_ms=%g rate_mbit=%g loss_pct=%g queue_bytes=%llu\n", rtt_ms, rate_mbit, loss_pct,
         (unsigned long long)l.queue_bytes);
  fflush(stdout);

  struct pollfd fds[2] = {{.fd = dirs[0].from, .events = POLLIN},
                          {.fd = dirs[1].from, .events = POLLIN}};
  while (!stop_requested) {
    if (report_requested) {
      report_requested = 0;
      report(dirs, started);
    }
    uint64_t now = now_ns();
    uint64_t next = 0;
    for (int i = 0; i < 2; ++i) {
      uint64_t due = hand_out(&dirs[i], now);
      if (due && (!next || due < next)) next = due;
    }
    struct timespec wait, *timeout = NULL;
    if (next) {
      uint64_t left = next > now ? next - now : 0;
      wait.tv_sec = (time_t)(left / 1000000000u);
      wait.tv_nsec = (long)(left % 1000000000u);
      timeout = &wait;
    }
    int ready = ppoll(fds, 2, timeout, NULL);
    if (ready < 0) {
      if (errno == EINTR) continue;
      perror("wan-relay: ppoll");
      return 1;
    }
    now = now_ns();
    for (int i = 0; i < 2; ++i)
      if (fds[i].revents & POLLIN) take_in(&dirs[i], &l, now);
  }
  report(dirs, started);
  return 0;
}
