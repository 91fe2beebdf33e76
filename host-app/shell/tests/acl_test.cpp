/*
 * Checks which window may call which plugin command, using the grant table built from the
 * program's real configuration. One group of tests pins the size and shape of that table and then
 * asks check_shell_command about single pairs of window and command. Another resolves small
 * made-up capabilities against the real manifests, to show how permission names turn into grants.
 * The counts are exact, so a change to the configuration or the manifests has to be matched here.
 */
#include "shell/acl.hpp"

#include <gtest/gtest.h>

#include "shell/app_config.hpp"

namespace tunevane::shell {
namespace {

class Grants : public ::testing::Test {
 protected:
  // Built afresh for each test, since gtest makes a new fixture object every time.
  GrantTable table_ = build_app_context().grants;
};

TEST_F(Grants, ResolveToTheTableOfTheWindowGroups) {
  // The three tallies below add up to this, 92 + 1 + 12 = 105, which proves that no command has
  // zero grants or more than three.
  EXPECT_EQ(table_.allowed.size(), 105u);
  EXPECT_TRUE(table_.denied.empty());
  size_t three = 0, two = 0, one = 0;
  for (const auto& [name, grants] : table_.allowed) {
    EXPECT_TRUE(name.starts_with("plugin:")) << name;
    if (grants.size() == 3) ++three;
    if (grants.size() == 2) ++two;
    if (grants.size() == 1) ++one;
    // Each grant must apply to local pages and name no webviews, so access is decided by window
    // label alone.
    for (const Grant& g : grants) {
      EXPECT_TRUE(g.local_origin);
      EXPECT_TRUE(g.webviews.empty());
    }
  }
  EXPECT_EQ(three, 92u);
  EXPECT_EQ(two, 1u);
  EXPECT_EQ(one, 12u);
  const auto& hide = table_.allowed.at("plugin:window|hide");
  // Two capabilities grant hiding: one shared by three windows and one for "shortcuts" alone.
  // "main" is in neither, which is why the next test expects it to be refused. ASSERT stops here
  // before hide[1] could be read out of bounds.
  ASSERT_EQ(hide.size(), 2u);
  EXPECT_EQ(hide[0].windows, (std::vector<std::string>{"lyrics", "preview", "rotation"}));
  EXPECT_EQ(hide[1].windows, std::vector<std::string>{"shortcuts"});
  EXPECT_EQ(table_.allowed.at("plugin:app|version")[0].capability, "main-window-access");
}

// Pairs are tried both ways, since granting a command to one window must not leak to another:
// "main" may show but not hide, and "lyrics" the reverse.
TEST_F(Grants, EachWindowMayCallOnlyItsGrantedCommands) {
  struct Case {
    const char* window;
    const char* command;
    bool admitted;
  };
  // The last rows are near misses: "other" is a label without grants, "Hide" differs only in case,
  // and "get_singers" lacks the plugin prefix.
  const Case table[] = {
      {"lyrics", "plugin:window|hide", true},        {"preview", "plugin:window|hide", true},
      {"rotation", "plugin:window|hide", true},      {"shortcuts", "plugin:window|hide", true},
      {"main", "plugin:window|hide", false},         {"main", "plugin:window|show", true},
      {"main", "plugin:window|set_focus", true},     {"main", "plugin:window|unminimize", true},
      {"lyrics", "plugin:window|show", false},       {"shortcuts", "plugin:window|set_focus", false},
      {"main", "plugin:dialog|open", true},          {"main", "plugin:dialog|save", true},
      {"main", "plugin:dialog|message", true},       {"rotation", "plugin:dialog|message", false},
      {"main", "plugin:updater|download_and_install", true}, {"preview", "plugin:updater|check", false},
      {"main", "plugin:process|restart", true},      {"lyrics", "plugin:process|exit", false},
      {"main", "plugin:window-state|filename", false}, {"lyrics", "plugin:window-state|restore_state", false},
      {"main", "plugin:window|close", false},        {"main", "plugin:window|set_fullscreen", false},
      {"main", "plugin:webview|create_webview_window", false}, {"main", "plugin:window|set_size", false},
      {"shortcuts", "plugin:menu|set_as_help_menu_for_nsapp", true}, {"preview", "plugin:path|join", true},
      {"lyrics", "plugin:app|shell_version", true},  {"other", "plugin:app|version", false},
      {"main", "plugin:window|Hide", false},         {"main", "get_singers", false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command);
    // The final argument says that the page is local. The check after the loop passes false and
    // expects a refusal.
    Status s = check_shell_command(table_, c.command, c.window, true);
    EXPECT_EQ(s.ok(), c.admitted);
    // The refusal names the command but not the window, and the text is compared whole.
    if (!s.ok()) { EXPECT_EQ(s.error(), std::string("Command ") + c.command + " not allowed by ACL"); }
  }
  EXPECT_FALSE(check_shell_command(table_, "plugin:app|version", "main", false).ok()) << "a remote page";
}

TEST(GrantResolution, AnyOfTheMessageAliasesAdmitsOnlyTheMessageBox) {
  std::vector<Manifest> manifests = shell_manifests();
  ASSERT_EQ(manifests.size(), 14u);
  for (const char* alias : {"dialog:allow-message", "dialog:allow-ask", "dialog:allow-confirm"}) {
    // A capability is given as its name, its windows and its permissions. All three aliases must
    // lead to the one message command and bring in nothing else.
    GrantTable t = resolve_grants(manifests, {{"c", {"main"}, {alias}}});
    ASSERT_EQ(t.allowed.size(), 1u) << alias;
    EXPECT_EQ(t.allowed.begin()->first, "plugin:dialog|message");
  }
  // Two aliases inside one capability reach the same command, and must merge instead of leaving
  // two equal grants.
  GrantTable twice = resolve_grants(manifests, {{"c", {"main"}, {"dialog:allow-ask", "dialog:allow-confirm"}}});
  EXPECT_EQ(twice.allowed.at("plugin:dialog|message").size(), 1u) << "one grant per capability";
  // "core" is expected to have no permissions of its own.
  const std::pair<const char*, size_t> counts[] = {{"core:app", 30}, {"core:window", 156}, {"core:menu", 44},
                                                   {"dialog", 10},   {"window-state", 6}, {"core", 0}};
  for (const auto& [key, n] : counts) {
    for (const Manifest& m : manifests) {
      if (m.key == key) { EXPECT_EQ(m.permissions.size(), n) << key; }
    }
  }
}

}  // namespace
}  // namespace tunevane::shell
