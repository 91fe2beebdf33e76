/*
 * Keeps one running process per data folder by owning a D-Bus session name made from that folder.
 * claim_instance exports an object and then asks the bus for the name. The process that gets it
 * carries on as Primary; a later one sends its arguments and working directory to the owner
 * through hand_over, then drops its own registration. In the owner, on_method passes them to the
 * callback given to claim_instance. g_holder stays null without a bus and in a later process, so
 * release_single_instance does nothing there.
 */
#include "shell/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "host-app/data_folder_tag.hpp"
#include "host-app/setup.hpp"
#include "shell_internal.hpp"

namespace tunevane::shell {
namespace {

constexpr const char* kObjectPath = "/com/tunevane/host/Instance";
constexpr const char* kInterface = "com.tunevane.host.Instance";
// The argument types must agree with "(ass)" in hand_over and "(as&s)" in on_method. GDBus checks
// incoming calls against this XML and refuses other types, so on_method can unpack without a check
// of its own.
constexpr const char* kIntrospection =
    "<node><interface name='com.tunevane.host.Instance'>"
    "<method name='SecondLaunch'><arg type='as' name='args' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

struct Holder {
  GDBusConnection* bus = nullptr;
  guint registration = 0;
  std::string name;
  SecondLaunch on_second_launch;
};

Holder* g_holder = nullptr;

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* holder = static_cast<Holder*>(data);
  if (std::string_view(method) != "SecondLaunch") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
    return;
  }
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  std::vector<std::string> args;
  const gchar* arg = nullptr;
  while (g_variant_iter_next(iter, "&s", &arg)) args.emplace_back(arg);
  g_variant_iter_free(iter);
  // Copied now because cwd points into the parameters, which belong to the invocation, and the
  // reply below gives the invocation up.
  std::string dir = cwd ? cwd : "";
  // Answered before the callback runs, so the launch waiting in hand_over does not also wait for
  // the callback's work.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (holder->on_second_launch) holder->on_second_launch(args, dir);
}

const GDBusInterfaceVTable kVTable = {on_method, nullptr, nullptr, {}};

bool hand_over(GDBusConnection* bus, const std::string& name, const std::vector<std::string>& args) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const std::string& a : args) g_variant_builder_add(&builder, "s", a.c_str());
  gchar* cwd = g_get_current_dir();
  GError* error = nullptr;
  // Waits up to ten seconds. The owner serves the call from its main context, so an owner whose
  // loop is not running lets it time out.
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), kObjectPath, kInterface, "SecondLaunch",
                                                g_variant_new("(ass)", &builder, cwd), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_free(cwd);
  if (reply == nullptr) {
    log("The running instance did not answer: {}", error ? error->message : "no reply");
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

// Folders with different tags get different names and can run side by side. The "i" keeps the last
// element valid should the tag start with a digit, which D-Bus forbids there.
std::string instance_bus_name(const std::filesystem::path& data_dir) {
  return fmt::format("{}.i{}", app::kAppIdentifier, app::data_folder_tag(data_dir));
}

InstanceRole claim_instance(const std::filesystem::path& data_dir, std::vector<std::string> args,
                            SecondLaunch on_second_launch) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    log("No session bus ({}); a second launch will not find this one", error ? error->message : "unknown");
    if (error) g_error_free(error);
    return InstanceRole::Primary;
  }
  auto* holder = new Holder{bus, 0, instance_bus_name(data_dir), std::move(on_second_launch)};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Registered before the name is requested: a second launch may call as soon as the name is
  // owned, and must find the object.
  holder->registration = g_dbus_connection_register_object(bus, kObjectPath, info->interfaces[0], &kVTable, holder,
                                                           nullptr, nullptr);
  g_dbus_node_info_unref(info);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", holder->name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  guint32 result = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  } else {
    log("The instance name could not be taken: {}", error ? error->message : "unknown");
    if (error) g_error_free(error);
  }
  // The bus answers 1 to the process that gets the name and 3 while another holds it, which leads
  // to hand_over. A failed request also counts as Primary, so bus trouble does not keep the
  // program from starting.
  if (result == 1 /* primary owner */ || reply == nullptr) {
    g_holder = holder;
    return InstanceRole::Primary;
  }
  bool handed = hand_over(bus, holder->name, args);
  g_dbus_connection_unregister_object(bus, holder->registration);
  g_object_unref(bus);
  delete holder;
  // A holder that does not answer is stuck; starting a second copy on the same data
  // would be worse than not starting.
  return handed ? InstanceRole::HandedOver : InstanceRole::Unanswered;
}

void release_single_instance() {
  if (g_holder == nullptr) return;
  GVariant* reply = g_dbus_connection_call_sync(g_holder->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", g_holder->name.c_str()), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  g_dbus_connection_flush_sync(g_holder->bus, nullptr, nullptr);
}

}  // namespace tunevane::shell
