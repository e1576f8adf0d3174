// The HTTP server that carries the local API, with the limits a server on
// the operator's computer needs against any other local program: every
// program on this computer can connect to 127.0.0.1.
//
// - The port is bound exclusively (SO_REUSEADDR, never SO_REUSEPORT), so a
//   second copy of the assistant cannot bind a port that one already serves.
// - At most kMaxConnections connections are served at once, each on a
//   thread of its own (long polls must not starve each other). When all are
//   taken, the connection that has waited longest without a request in
//   progress (idle, or still sending its request's head) is closed to make
//   room; when none waits, the new connection is closed at once. Threads of
//   connections being closed that way are not counted until they end, up to
//   as many again.
// - The head of a request (request line and headers) may hold at most
//   kMaxHeadBytes and kMaxHeadLines; a longer one is answered with 431 and
//   its connection closed.
// - A resource failure (no thread, no memory) closes one connection; it
//   never reaches the accepting loop, so the process keeps serving.
//
// Threads: listen_after_bind() runs the accepting loop on the caller's
// thread; every connection is served on a detached thread that never keeps
// the process alive.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <list>

#include "core/thread_annotations.h"

namespace ondrix {

class LocalServer : public httplib::Server {
 public:
  static constexpr size_t kMaxConnections = 128;
  static constexpr size_t kMaxHeadBytes = 64 * 1024;
  static constexpr size_t kMaxHeadLines = 100;

  LocalServer();
  ~LocalServer() override;

  // Binds 127.0.0.1:`port`, or a port the system chooses when `port` is 0.
  // The bound port, or -1 when the bind failed (the port is in use).
  int bind_local(int port);

  // Called on a connection's thread once the head of its current request
  // has been read (the request handling does so first thing): from here on
  // the connection carries a body, not a head, and it is no longer closed
  // to make room for others.
  static void head_read();
  // Whether the head of the current connection's request went over the
  // limits (read by the error handler, which answers 431).
  static bool head_too_large();

  struct Connection;

 private:
  class Queue;
  friend class Queue;

  bool process_and_close_socket(socket_t sock) override;

  // Counts a connection about to get a thread, closing the longest-waiting
  // idle one when all places are taken. False: no place.
  bool admit() EXCLUDES(mu_);
  void leave(Connection* c) EXCLUDES(mu_);
  void set_idle(Connection& c, bool idle) EXCLUDES(mu_);

  // Also guards the `idle` members of the listed connections.
  Mutex mu_;
  size_t admitted_ GUARDED_BY(mu_) = 0;  // threads serving or about to
  size_t closing_ GUARDED_BY(mu_) = 0;   // of those, closed to make room
  std::list<Connection*> serving_ GUARDED_BY(mu_);
  uint64_t idle_clock_ GUARDED_BY(mu_) = 0;  // orders the idle connections
};

}  // namespace ondrix
