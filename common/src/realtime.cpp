/*
 * Raises the scheduling of the calling thread by the first means that works: SCHED_FIFO set
 * directly, then RealtimeKit over the session and the system bus, then a lower nice value. Each
 * attempt returns an empty optional when it is refused, which passes control to the next, and the
 * result tells which one took effect. Since it all applies to the calling thread, the thread must
 * make the request for itself. The bus calls block, so the request belongs before any
 * time-critical work.
 */
#include "common/realtime.hpp"

#include <gio/gio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/log.hpp"

namespace tunevane {
namespace {

// Applies to each method call on a bus, not to the request as a whole.
constexpr int kBusTimeoutMs = 1000;

// RealtimeKit as the desktop offers it: its portal on the session bus (which passes the
// request on to the daemon), then the daemon itself on the system bus.
struct Service {
  GBusType bus;
  const char* name;
  const char* path;
  const char* interface;
  // Selects the method that takes a process id before the thread id.
  bool names_the_process;
};

// Tried in this order; the first that grants the request ends the search.
constexpr Service kServices[] = {
    {G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
     "org.freedesktop.portal.Realtime", true},
    {G_BUS_TYPE_SYSTEM, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1", "org.freedesktop.RealtimeKit1",
     false},
};

// The kernel's thread number, which setpriority and RealtimeKit take; a pthread_t would mean
// nothing to them.
pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::optional<int> realtime_priority() {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return std::nullopt;
  if (policy != SCHED_FIFO && policy != SCHED_RR) return std::nullopt;
  return param.sched_priority;
}

int nice_value() {
  // -1 is a valid nice value, so only errno can tell an error, and it must be cleared first.
  errno = 0;
  // On Linux each thread has its own nice value, hence the thread id with PRIO_PROCESS.
  const int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread_id()));
  return errno == 0 ? n : 0;
}

bool set_fifo(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// With CAP_SYS_NICE any priority; without it, up to RLIMIT_RTPRIO.
std::optional<ThreadScheduling> try_fifo(int priority) {
  if (set_fifo(priority)) return ThreadScheduling{ThreadScheduling::Kind::fifo, priority, 0};
  rlimit limit{};
  // A limit of zero allows no real-time priority at all, so there is nothing lower to try.
  if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) return std::nullopt;
  // With priority 50 and a limit of 20 the second attempt asks for 20. With a limit of 60 this
  // stays 50, which has just failed, so it is not repeated.
  const int allowed = limit.rlim_cur == RLIM_INFINITY ? priority : static_cast<int>(std::min<rlim_t>(priority, limit.rlim_cur));
  if (allowed >= priority || !set_fifo(allowed)) return std::nullopt;
  return ThreadScheduling{ThreadScheduling::Kind::fifo, allowed, 0};
}

// The bus's address, without starting a bus where there is none.
std::optional<std::string> bus_address(GBusType bus) {
  const char* given = std::getenv(bus == G_BUS_TYPE_SESSION ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS");
  // An address set in the environment wins; an empty one counts as not set.
  if (given != nullptr && *given != '\0') return std::string(given);
  std::string socket;
  if (bus == G_BUS_TYPE_SESSION) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return std::nullopt;
    socket = std::string(runtime) + "/bus";
  } else {
    socket = "/run/dbus/system_bus_socket";
  }
  std::error_code ec;
  if (!std::filesystem::exists(socket, ec)) return std::nullopt;
  // Characters with a meaning of their own in a D-Bus address, such as a comma, must be escaped in
  // the path.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// Owns a private bus connection for one request. The pointer stays null if connecting fails, and
// callers must check it before using the methods.
struct Connection {
  GDBusConnection* bus = nullptr;
  explicit Connection(const std::string& address) {
    // The message-bus flag makes GIO introduce itself to the bus daemon, without which the bus
    // would not route its calls.
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~Connection() {
    if (bus == nullptr) return;
    // Closing is harmless to others because a connection made for an address is not the shared one
    // from g_bus_get.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes over the floating reference of args. The reply belongs to the caller, who must unref it;
  // null means an error or a timeout.
  GVariant* call(const Service& s, const char* interface, const char* method, GVariant* args,
                 const GVariantType* reply) const {
    return g_dbus_connection_call_sync(bus, s.name, s.path, interface, method, args, reply, G_DBUS_CALL_FLAGS_NONE,
                                       kBusTimeoutMs, nullptr, nullptr);
  }

  // Reads an integer property; a failed call or a value of another type gives an empty result.
  std::optional<std::int64_t> property(const Service& s, const char* name) const {
    GVariant* reply =
        call(s, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", s.interface, name), G_VARIANT_TYPE("(v)"));
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    // The format hands out a new reference to the inner value, so both it and the reply are
    // released below.
    g_variant_get(reply, "(v)", &value);
    std::optional<std::int64_t> out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) out = g_variant_get_int32(value);
    else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) out = g_variant_get_int64(value);
    else if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }
};

// RealtimeKit grants real time only to a process whose RLIMIT_RTTIME it allows: a thread
// that keeps the processor that long without blocking is then stopped by the kernel
// rather than holding up the desktop.
void limit_realtime_run(std::int64_t usec) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) return;
  const auto most = static_cast<rlim_t>(usec);
  // Limits are only ever lowered, and RLIM_INFINITY is the largest value, so min also handles an
  // unlimited process. Lowering both keeps the soft limit within the hard one. They apply to the
  // whole process, and without privilege the hard one cannot be raised again.
  limit.rlim_cur = std::min(limit.rlim_cur, most);
  limit.rlim_max = std::min(limit.rlim_max, most);
  (void)::setrlimit(RLIMIT_RTTIME, &limit);
}

std::optional<ThreadScheduling> ask_realtimekit(const Service& s, int priority) {
  const std::optional<std::string> address = bus_address(s.bus);
  if (!address) return std::nullopt;
  const Connection connection(*address);
  if (connection.bus == nullptr) return std::nullopt;
  const std::optional<std::int64_t> most = connection.property(s, "MaxRealtimePriority");
  if (!most || *most < 1) return std::nullopt;
  // Asking for more than the service allows would be refused: 50 wanted with a maximum of 20 asks
  // for 20.
  const auto wanted = static_cast<guint32>(std::min<std::int64_t>(priority, *most));
  // Has to come before the request, which depends on this limit.
  if (const auto usec = connection.property(s, "RTTimeUSecMax"); usec && *usec > 0) limit_realtime_run(*usec);
  const auto tid = static_cast<guint64>(thread_id());
  // The arguments are variadic, so their types must match the format exactly: t is 64 bits wide
  // and u 32, hence the casts.
  GVariant* args = s.names_the_process ? g_variant_new("(ttu)", static_cast<guint64>(::getpid()), tid, wanted)
                                       : g_variant_new("(tu)", tid, wanted);
  GVariant* reply = connection.call(s, s.interface, s.names_the_process ? "MakeThreadRealtimeWithPID" : "MakeThreadRealtime",
                                    args, nullptr);
  if (reply == nullptr) return std::nullopt;
  g_variant_unref(reply);
  // What the thread has now counts, not what the service answered.
  const std::optional<int> got = realtime_priority();
  if (!got) return std::nullopt;
  return ThreadScheduling{ThreadScheduling::Kind::realtimekit, *got, 0};
}

// As low a nice value as the process may take: any with CAP_SYS_NICE, else down to 20
// less RLIMIT_NICE.
std::optional<ThreadScheduling> try_nice() {
  const auto tid = static_cast<id_t>(thread_id());
  const int now = nice_value();
  rlimit limit{};
  int lowest = now;
  if (::getrlimit(RLIMIT_NICE, &limit) == 0) {
    // A limit of 30 permits -10. A limit of 0 gives 20, clamped to 19, which the loop then skips
    // unless it is below the present value.
    lowest = limit.rlim_cur == RLIM_INFINITY ? -20 : std::clamp(20 - static_cast<int>(limit.rlim_cur), -20, 19);
  }
  // -20 succeeds only with privilege or a high enough limit; the second value is what the limit
  // permits. The comparison with now keeps the thread from being made less favoured.
  for (const int n : {-20, lowest}) {
    if (n < now && ::setpriority(PRIO_PROCESS, tid, n) == 0) return ThreadScheduling{ThreadScheduling::Kind::nice, 0, n};
  }
  return std::nullopt;
}

}  // namespace

std::string_view ThreadScheduling::kind_name() const {
  switch (kind) {
    case Kind::fifo: return "fifo";
    case Kind::realtimekit: return "realtimekit";
    case Kind::nice: return "nice";
    case Kind::normal: break;
  }
  return "normal";
}

std::string ThreadScheduling::text() const {
  switch (kind) {
    case Kind::fifo: return fmt::format("SCHED_FIFO priority {}", priority);
    case Kind::realtimekit: return fmt::format("real-time priority {} through RealtimeKit", priority);
    case Kind::nice: return fmt::format("nice {}", nice);
    case Kind::normal: break;
  }
  return fmt::format("normal (nice {})", nice);
}

ThreadScheduling request_realtime_scheduling(int priority) {
  // Linux accepts 1 to 99 for SCHED_FIFO.
  priority = std::clamp(priority, 1, 99);
  if (auto fifo = try_fifo(priority)) return *fifo;
  for (const Service& s : kServices) {
    if (auto granted = ask_realtimekit(s, priority)) return *granted;
  }
  if (auto raised = try_nice()) return *raised;
  // Nothing was granted, so the nice value reported is the one the thread already has.
  return ThreadScheduling{ThreadScheduling::Kind::normal, 0, nice_value()};
}

// Makes the same request and logs the outcome under the given thread name.
ThreadScheduling request_realtime_scheduling(int priority, std::string_view thread) {
  const ThreadScheduling got = request_realtime_scheduling(priority);
  if (got.kind == ThreadScheduling::Kind::normal) {
    log("{}: no real-time scheduling allowed, {}", thread, got.text());
  } else {
    log("{}: scheduled {}", thread, got.text());
  }
  return got;
}

}  // namespace tunevane
