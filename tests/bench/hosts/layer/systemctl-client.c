/* systemctl, journalctl and systemd-run of a test host, as its programs
 * call them. A Python start for every call would cost some 40 ms, far more
 * than a real systemctl takes, so this small program hands the call to the
 * resident manager of the systemd layer (systemctl __serve): it passes its
 * standard descriptors, directory, environment and arguments over a
 * Unix socket; the manager checks who is calling (SO_PEERCRED), runs the
 * same Python code in a forked process with the caller's credentials and
 * sends back the exit code. Signals that end this program are passed on to
 * that process. Without the manager the call runs in a Python process of
 * its own, which gives the same answer, only slower. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define PY_DIR "/usr/lib/ondrix-bench/systemd"
#define SOCK_PATH "/run/systemd/bench/manager.sock"

extern char** environ;

static volatile sig_atomic_t worker_pid = 0;
static volatile sig_atomic_t pending_sig = 0;

static void on_signal(int sig) {
  pending_sig = sig;
  if (worker_pid > 0) kill((pid_t)worker_pid, sig);
}

static void run_alone(const char* name, int argc, char** argv) {
  char path[sizeof(PY_DIR) + 64];
  snprintf(path, sizeof path, "%s/%s", PY_DIR, name);
  char** av = calloc((size_t)argc + 2, sizeof *av);
  if (!av) exit(1);
  av[0] = "python3";
  av[1] = path;
  for (int i = 1; i < argc; ++i) av[i + 1] = argv[i];
  execv("/usr/bin/python3", av);
  perror("python3");
  exit(1);
}

/* A growing buffer of NUL-terminated fields. */
struct buf {
  char* p;
  size_t n, cap;
};

static void put(struct buf* b, const char* s) {
  size_t len = strlen(s) + 1;
  if (b->n + len > b->cap) {
    b->cap = (b->n + len) * 2;
    b->p = realloc(b->p, b->cap);
    if (!b->p) exit(1);
  }
  memcpy(b->p + b->n, s, len);
  b->n += len;
}

static int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(int argc, char** argv) {
  const char* name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  if (strcmp(name, "journalctl") != 0 && strcmp(name, "systemd-run") != 0) name = "systemctl";

  /* a closed standard descriptor cannot be passed on: /dev/null stands in */
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) {
      int n = open("/dev/null", O_RDWR);
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        close(n);
      }
    }
  }

  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strcpy(addr.sun_path, SOCK_PATH);
  if (s < 0 || connect(s, (struct sockaddr*)&addr, sizeof addr) != 0) run_alone(name, argc, argv);

  /* request: name, cwd, argc, the arguments, then the environment */
  struct buf b = {0};
  char num[32];
  put(&b, name);
  char* cwd = getcwd(NULL, 0);
  put(&b, cwd ? cwd : "/");
  snprintf(num, sizeof num, "%d", argc - 1);
  put(&b, num);
  for (int i = 1; i < argc; ++i) put(&b, argv[i]);
  for (char** e = environ; *e; ++e) put(&b, *e);

  unsigned char len[4] = {(unsigned char)(b.n >> 24), (unsigned char)(b.n >> 16),
                          (unsigned char)(b.n >> 8), (unsigned char)b.n};
  int fds[3] = {0, 1, 2};
  char ctl[CMSG_SPACE(sizeof fds)];
  memset(ctl, 0, sizeof ctl);
  struct iovec iov = {.iov_base = len, .iov_len = sizeof len};
  struct msghdr msg = {
      .msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof ctl};
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  memcpy(CMSG_DATA(c), fds, sizeof fds);
  if (sendmsg(s, &msg, 0) != (ssize_t)sizeof len || write_all(s, b.p, b.n) != 0) {
    close(s);
    run_alone(name, argc, argv);
  }

  struct sigaction sa = {.sa_handler = on_signal};
  sigemptyset(&sa.sa_mask);
  int sigs[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  for (size_t i = 0; i < sizeof sigs / sizeof *sigs; ++i) sigaction(sigs[i], &sa, NULL);

  /* answer: "P<pid>\n" when the call starts, "R<code>\n" when it ended */
  char in[256];
  size_t have = 0;
  for (;;) {
    ssize_t r = read(s, in + have, sizeof in - 1 - have);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    have += (size_t)r;
    in[have] = 0;
    char* nl;
    while ((nl = strchr(in, '\n')) != NULL) {
      *nl = 0;
      if (in[0] == 'P') {
        worker_pid = atoi(in + 1);
        if (pending_sig) kill((pid_t)worker_pid, pending_sig);
      } else if (in[0] == 'R') {
        return atoi(in + 1);
      }
      size_t used = (size_t)(nl - in) + 1;
      memmove(in, nl + 1, have - used + 1);
      have -= used;
    }
  }
  /* the manager could not take the call: run it here */
  if (worker_pid == 0) run_alone(name, argc, argv);
  /* the call ended without a code: a signal ended it, so end the same way */
  if (pending_sig) {
    signal(pending_sig, SIG_DFL);
    raise(pending_sig);
  }
  return 1;
}
