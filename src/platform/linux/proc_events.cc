#include "platform/linux/proc_events.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace keldrin::platform {
namespace {

// One netlink message carrying one connector message: the subscription request, or an event.
constexpr size_t kMessageSpace = 8192;

// The ack of a subscription, or an event that may change the list: a new process (not a new
// thread), a process that ended (not a thread), a program started in a process or a process
// renamed (which change what the process is: kRenewed, *pid set).
enum class Event { kNone, kAck, kChange, kRenewed };

Event classify(const proc_event& ev, int* ackError, uint32_t* pid) {
  switch (ev.what) {
    case proc_event::PROC_EVENT_NONE:
      *ackError = static_cast<int>(ev.event_data.ack.err);
      return Event::kAck;
    case proc_event::PROC_EVENT_FORK:
      return ev.event_data.fork.child_pid == ev.event_data.fork.child_tgid ? Event::kChange
                                                                           : Event::kNone;
    case proc_event::PROC_EVENT_EXEC:
      *pid = static_cast<uint32_t>(ev.event_data.exec.process_tgid);
      return Event::kRenewed;
    case proc_event::PROC_EVENT_COMM:
      // A thread's name is not the process's.
      if (ev.event_data.comm.process_pid != ev.event_data.comm.process_tgid) return Event::kNone;
      *pid = static_cast<uint32_t>(ev.event_data.comm.process_tgid);
      return Event::kRenewed;
    case proc_event::PROC_EVENT_EXIT:
      // Read again: until its parent collects it, the process stays in /proc as a zombie, which
      // the list must leave out.
      if (ev.event_data.exit.process_pid != ev.event_data.exit.process_tgid) return Event::kNone;
      *pid = static_cast<uint32_t>(ev.event_data.exit.process_tgid);
      return Event::kRenewed;
    default:
      return Event::kNone;
  }
}

// Walks the netlink messages of one datagram; true when one of them is a change, adding the
// processes renewed to *renewed. An ack sets *acked and *ackError.
bool parse(const char* data, size_t size, bool* acked, int* ackError,
           std::vector<uint32_t>* renewed) {
  bool changed = false;
  auto* nh = reinterpret_cast<const nlmsghdr*>(data);
  int left = static_cast<int>(size);
  for (; NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
    if (nh->nlmsg_type == NLMSG_ERROR || nh->nlmsg_type == NLMSG_NOOP) continue;
    auto* cn = static_cast<const cn_msg*>(NLMSG_DATA(nh));
    if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
    if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC) continue;
    proc_event ev;
    std::memcpy(&ev, cn->data, sizeof ev);
    uint32_t pid = 0;
    switch (classify(ev, ackError, &pid)) {
      case Event::kAck:
        *acked = true;
        break;
      case Event::kRenewed:
        if (renewed != nullptr) renewed->push_back(pid);
        changed = true;
        break;
      case Event::kChange:
        changed = true;
        break;
      case Event::kNone:
        break;
    }
  }
  return changed;
}

}  // namespace

bool ProcEvents::Listening() {
  if (tried_) return static_cast<bool>(fd_);
  tried_ = true;
  fd_ = posix::UniqueFd(
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
  if (!fd_) return false;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = CN_IDX_PROC;
  if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    fd_.reset();
    return false;
  }

  alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* nh = reinterpret_cast<nlmsghdr*>(request);
  nh->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
  nh->nlmsg_type = NLMSG_DONE;
  nh->nlmsg_pid = 0;
  auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nh));
  cn->id.idx = CN_IDX_PROC;
  cn->id.val = CN_VAL_PROC;
  cn->len = sizeof(proc_cn_mcast_op);
  const proc_cn_mcast_op listen = PROC_CN_MCAST_LISTEN;
  std::memcpy(cn->data, &listen, sizeof listen);
  if (::send(fd_.get(), request, nh->nlmsg_len, 0) < 0) {
    fd_.reset();
    return false;
  }

  // The kernel answers with an ack that carries the outcome (EPERM without the rights). Events
  // that come with it are of no use yet: the first call looks anyway.
  alignas(nlmsghdr) char buffer[kMessageSpace];
  for (int waits = 0; waits < 10; ++waits) {
    pollfd p{.fd = fd_.get(), .events = POLLIN};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ENOBUFS) continue;
      break;
    }
    bool acked = false;
    int err = 0;
    parse(buffer, static_cast<size_t>(n), &acked, &err, nullptr);
    if (acked) {
      if (err != 0) break;
      return true;
    }
  }
  fd_.reset();
  return false;
}

ProcEvents::Pending ProcEvents::Drain() {
  Pending p;
  if (!Listening()) {
    p.changed = p.lost = true;
    return p;
  }
  alignas(nlmsghdr) char buffer[kMessageSpace];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      // ENOBUFS: the socket overflowed and events were lost; the next read goes on with the
      // ones after. Anything else: the events cannot be trusted any more; look every time.
      p.changed = p.lost = true;
      if (errno == ENOBUFS) continue;
      fd_.reset();
      break;
    }
    bool acked = false;
    int err = 0;
    if (parse(buffer, static_cast<size_t>(n), &acked, &err, &p.renewed)) p.changed = true;
  }
  return p;
}

}  // namespace keldrin::platform
