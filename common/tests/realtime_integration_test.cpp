// Real-time scheduling as an audio thread asks for it: directly where the process may,
// else from RealtimeKit over a real bus (a private one, with a RealtimeKit of the test's
// own that grants what it is asked, as the desktop's does), else what is left.
#include "common/realtime.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tunevane {
namespace {

// Asks about the calling thread, as process 0 in the header means. Version 3 of the call fills two
// 32-bit words, hence the array of two; CAP_SYS_NICE is number 23, so it is bit 23 of the first
// word. If the call fails, the capability counts as absent.
bool has_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
}

// Capabilities belong to a thread: only the calling one loses CAP_SYS_NICE.
bool drop_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // The current sets are read first because capset replaces them all; only the one bit is then
  // cleared, and the thread's other capabilities stay as they were.
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

int policy_of_this_thread() { return sched_getscheduler(0); }

// `work` on a thread of its own, which ends with whatever scheduling it was given.
template <typename T>
T on_a_new_thread(std::function<T()> work) {
  std::packaged_task<T()> task(std::move(work));
  auto result = task.get_future();
  // The thread has ended before the result is read, so real-time scheduling never reaches the
  // test's own thread. An exception thrown by the work is kept in the future and comes out of
  // get().
  std::thread(std::move(task)).join();
  return result.get();
}

// A RealtimeKit of the test's own on a bus: it answers its two properties and makes the
// named thread SCHED_RR at the priority asked, as the daemon does, and keeps the calls.
class FakeRealtimeKit {
 public:
  struct Call {
    // Stays 0 when the call came in the form that names no process.
    std::uint64_t process = 0, thread = 0;
    std::uint32_t priority = 0;
  };

  // Starts the serving thread and waits until it reports whether the object and name are in place,
  // so a request made after construction finds the service. names_process picks which of the two
  // methods is answered; the other is refused as unknown.
  FakeRealtimeKit(std::string address, std::string name, std::string path, std::string interface, bool names_process)
      : name_(std::move(name)), path_(std::move(path)), interface_(std::move(interface)), names_process_(names_process) {
    std::promise<bool> ready;
    auto up = ready.get_future();
    thread_ = std::thread([this, address = std::move(address), ready = std::move(ready)]() mutable {
      serve(address, ready);
    });
    serving_ = up.get();
  }
  ~FakeRealtimeKit() {
    // The quit is queued on the serving thread's context instead of being called from here, so it
    // still takes effect if the loop has not begun to run. loop_ is null when setting up failed;
    // the thread then ends by itself and only has to be joined.
    if (loop_) g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }
  bool serving() const { return serving_; }
  // Returns a copy made under the lock, because the serving thread appends to the list.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void serve(const std::string& address, std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // GLib delivers method calls on the context that is the thread's default at the time of
    // registration, so this must come before the object is registered.
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Both methods are declared whichever one is answered, so a call in the wrong form reaches
    // on_call and is refused there. The types are t for 64-bit and u for 32-bit unsigned, i for
    // 32-bit and x for 64-bit signed, and on_call and on_get must match them.
    const std::string xml = "<node><interface name='" + interface_ +
                            "'><method name='MakeThreadRealtime'><arg type='t' direction='in'/><arg type='u' "
                            "direction='in'/></method><method name='MakeThreadRealtimeWithPID'><arg type='t' "
                            "direction='in'/><arg type='t' direction='in'/><arg type='u' direction='in'/></method>"
                            "<property name='MaxRealtimePriority' type='i' access='read'/><property "
                            "name='RTTimeUSecMax' type='x' access='read'/></interface></node>";
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(xml.c_str(), nullptr) : nullptr;
    static const GDBusInterfaceVTable vtable{&FakeRealtimeKit::on_call, &FakeRealtimeKit::on_get, nullptr, {}};
    bool ok = node && g_dbus_connection_register_object(bus, path_.c_str(), node->interfaces[0], &vtable, this,
                                                        nullptr, nullptr) > 0;
    if (ok) {
      // The name is asked for only after the object is registered, so whoever sees the name on the
      // bus finds the object behind it.
      GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = owned != nullptr;
      if (owned) g_variant_unref(owned);
    }
    if (ok) loop_ = g_main_loop_new(context_, FALSE);
    // Releases the constructor. loop_ is set before this, so the destructor sees its final value;
    // calls that arrive before the loop runs wait in the context.
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (loop_) g_main_loop_unref(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      // Closing the connection gives up the bus name, and the destructor waits for this thread, so
      // the name is gone before the next case starts its own service.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* args, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeRealtimeKit*>(self_ptr);
    Call call;
    const bool with_pid = std::string(method) == "MakeThreadRealtimeWithPID";
    if (with_pid) {
      g_variant_get(args, "(ttu)", &call.process, &call.thread, &call.priority);
    } else {
      g_variant_get(args, "(tu)", &call.thread, &call.priority);
    }
    // Refused before it is recorded, so calls() holds only requests in the form this service
    // answers.
    if (with_pid != self->names_process_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    {
      std::lock_guard lock(self->mutex_);
      // Recorded before the reply goes out, so a caller that has its answer can count on finding
      // the call in calls().
      self->calls_.push_back(call);
    }
    sched_param param{};
    param.sched_priority = static_cast<int>(call.priority);
    // On Linux this takes a thread ID, so only the asking thread changes. It works because the
    // serving thread still has CAP_SYS_NICE; the asking thread gave up only its own. The reply is
    // sent after the change, so the caller can check its policy at once.
    if (sched_setscheduler(static_cast<pid_t>(call.thread), SCHED_RR, &param) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "refused");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer) {
    const std::string p(property);
    // This ceiling is the priority the bus test expects to be granted, whatever higher one is
    // asked for.
    if (p == "MaxRealtimePriority") return g_variant_new_int32(15);
    // In microseconds; the bus test checks that the process's own RLIMIT_RTTIME ends up no higher
    // than this.
    if (p == "RTTimeUSecMax") return g_variant_new_int64(200000);
    return nullptr;
  }

  std::string name_, path_, interface_;
  bool names_process_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool serving_ = false;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// A bus of the test's own, as both the session and the system bus of this process.
class PrivateBus {
 public:
  PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
    // g_test_dbus_up already points the session bus variable at the new bus, so only the system
    // bus needs setting by hand.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  const std::string& address() const { return address_; }

 private:
  GTestDBus* bus_;
  std::string address_;
};

TEST(RealtimeSchedulingTest, AThreadThatMayTakesFifoItself) {
  rlimit limit{};
  ::getrlimit(RLIMIT_RTPRIO, &limit);
  // Either way is enough: the capability, or an RLIMIT_RTPRIO above zero. With neither there is no
  // direct route to test.
  if (!has_sys_nice() && limit.rlim_cur == 0) GTEST_SKIP() << "this process may not take real-time scheduling";
  struct Seen {
    ThreadScheduling got;
    int policy;
  };
  // The policy is read inside the same thread, right after the request, because it is gone once
  // that thread ends.
  const Seen seen = on_a_new_thread<Seen>([] {
    const ThreadScheduling got = request_realtime_scheduling(kAudioCallbackPriority);
    return Seen{got, policy_of_this_thread()};
  });
  EXPECT_EQ(seen.got.kind, ThreadScheduling::Kind::fifo);
  EXPECT_EQ(seen.policy, SCHED_FIFO);
  EXPECT_GE(seen.got.priority, 1);
  // The limit of the process may lie below the priority asked for, so a lower one is accepted as
  // long as it is at least 1.
  EXPECT_LE(seen.got.priority, kAudioCallbackPriority);
  EXPECT_EQ(seen.got.text(), "SCHED_FIFO priority " + std::to_string(seen.got.priority));
}

TEST(RealtimeSchedulingTest, OtherwiseRealtimeKitGrantsItOverTheBus) {
  if (!has_sys_nice()) GTEST_SKIP() << "the test's RealtimeKit needs CAP_SYS_NICE to grant what it is asked";
  rlimit limit{};
  ::getrlimit(RLIMIT_RTPRIO, &limit);
  if (limit.rlim_cur != 0) {
    // With a limit of 0 and CAP_SYS_NICE dropped in the asking thread, the direct route is closed
    // and the request has to go over the bus. The limit belongs to the whole process and stays
    // lowered after this test.
    limit.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_RTPRIO, &limit), 0);
  }
  const PrivateBus bus;
  struct Case {
    const char* what;
    const char* name;
    const char* path;
    const char* interface;
    bool names_process;
  };
  for (const Case& c : {Case{"the portal on the session bus", "org.freedesktop.portal.Desktop",
                             "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Realtime", true},
                        Case{"the daemon on the system bus", "org.freedesktop.RealtimeKit1",
                             "/org/freedesktop/RealtimeKit1", "org.freedesktop.RealtimeKit1", false}}) {
    // Made anew in each round and destroyed at its end, so in the second round the portal's name
    // has no owner and only the daemon can answer.
    FakeRealtimeKit kit(bus.address(), c.name, c.path, c.interface, c.names_process);
    ASSERT_TRUE(kit.serving()) << c.what;
    struct Seen {
      ThreadScheduling got;
      int policy;
      pid_t thread;
      std::string log;
    };
    const Seen seen = on_a_new_thread<Seen>([] {
      // Done inside the new thread, so the test's main thread and the service it starts in the
      // next round keep the capability.
      EXPECT_TRUE(drop_sys_nice());
      ::testing::internal::CaptureStderr();
      const ThreadScheduling got = request_realtime_scheduling(kAudioCallbackPriority, "test audio");
      // Braces evaluate their parts from left to right, all on the asking thread, so the policy
      // and thread ID are its own and the log is taken last.
      return Seen{got, policy_of_this_thread(), static_cast<pid_t>(::syscall(SYS_gettid)),
                  ::testing::internal::GetCapturedStderr()};
    });
    EXPECT_EQ(seen.got.kind, ThreadScheduling::Kind::realtimekit) << c.what;
    EXPECT_EQ(seen.got.priority, 15) << c.what << ": the most the service allows";
    EXPECT_EQ(seen.policy, SCHED_RR) << c.what;
    EXPECT_NE(seen.log.find("test audio: scheduled real-time priority 15 through RealtimeKit\n"), std::string::npos)
        << c.what << ": " << seen.log;
    const auto calls = kit.calls();
    // Exactly one call: the service was not asked again after it had granted the request.
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0].thread, static_cast<std::uint64_t>(seen.thread)) << c.what;
    if (c.names_process) {
      // Only the portal's form carries a process ID; in the daemon's form the field stays 0 and
      // says nothing.
      EXPECT_EQ(calls[0].process, static_cast<std::uint64_t>(::getpid())) << c.what;
    }
    EXPECT_EQ(calls[0].priority, 15u) << c.what;
  }
  rlimit rttime{};
  ::getrlimit(RLIMIT_RTTIME, &rttime);
  EXPECT_LE(rttime.rlim_max, 200000u) << "RealtimeKit grants only a process that limits its real-time run";
}

TEST(RealtimeSchedulingTest, WithNeitherTheThreadIsNeverSaidToBeRealtime) {
  rlimit limit{};
  ::getrlimit(RLIMIT_RTPRIO, &limit);
  if (limit.rlim_cur != 0) {
    // Closes the direct route here too, so the outcome does not depend on which tests ran before.
    limit.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_RTPRIO, &limit), 0);
  }
  const PrivateBus bus;  // a bus with no RealtimeKit on it
  const ThreadScheduling got = on_a_new_thread<ThreadScheduling>([] {
    EXPECT_TRUE(drop_sys_nice());
    const ThreadScheduling got = request_realtime_scheduling(kAudioCallbackPriority);
    EXPECT_EQ(policy_of_this_thread(), SCHED_OTHER);
    // On Linux the nice value belongs to a thread, so it is read by thread ID, and while the
    // thread still lives. The reported value must match the real one whether or not it was
    // changed.
    EXPECT_EQ(got.nice, ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))));
    return got;
  });
  // Either outcome is right, since whether the nice value may be raised depends on the rights of
  // the process running the test.
  EXPECT_TRUE(got.kind == ThreadScheduling::Kind::nice || got.kind == ThreadScheduling::Kind::normal) << got.text();
}

}  // namespace
}  // namespace tunevane
