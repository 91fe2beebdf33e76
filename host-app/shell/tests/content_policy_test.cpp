/*
 * Pins the text of the content security policies and the edits made to pages before they are
 * served. The base policy is built from a set of hosts, the development one extends it, and script
 * hashes and nonces are then inserted into script-src. Page marking must put the same nonce on the
 * script tags for the browser to run them. Most checks compare whole strings, so spacing and
 * directive order count.
 */
#include "shell/content_policy.hpp"

#include <gtest/gtest.h>

#include <array>

#include "shell/app_config.hpp"
#include "shell/asset_index.hpp"

namespace tunevane::shell {
namespace {

// Three different names, so that a host placed in the wrong directive shows up in the comparison.
const PolicyHosts kHosts{"fonts.example", "files.example", "api.example"};

TEST(ContentPolicy, ProductionPolicyHasTheNineDirectivesInOrder) {
  EXPECT_EQ(production_policy(kHosts),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.example; "
            "font-src 'self' data: https://files.example; img-src 'self' data: blob: https://api.example; "
            "media-src 'self' blob: http://kjvideo.localhost kjvideo: http://127.0.0.1:*; "
            "connect-src 'self' ipc: http://ipc.localhost https://api.example kjvideo:; "
            "object-src 'none'; frame-src 'none'");
}

TEST(ContentPolicy, DevelopmentPolicyAddsTheDevServerToConnectSrcOnly) {
  std::string dev = development_policy(kHosts, "http://localhost:1420/");
  std::string prod = production_policy(kHosts);
  // The address is given with a trailing slash but appears without it, once for WebSocket and once
  // for HTTP.
  std::string extra = " ws://localhost:1420 http://localhost:1420";
  // connect-src is directly followed by object-src, so this offset is its end and the place where
  // the additions belong.
  size_t connect_end = prod.find("; object-src");
  EXPECT_EQ(dev, prod.substr(0, connect_end) + extra + prod.substr(connect_end));
}

// Added sources must land inside script-src, after 'self', and leave the neighbouring style-src as
// it was.
TEST(ContentPolicy, HashesAndNoncesGoOnScriptSrcAlone) {
  std::array<std::string, 2> sources = {"'sha256-abc='", "'nonce-xyz'"};
  std::string policy = with_script_sources(production_policy(kHosts), sources);
  EXPECT_NE(policy.find("script-src 'self' 'sha256-abc=' 'nonce-xyz'; style-src 'self' 'unsafe-inline' "),
            std::string::npos)
      << policy;
  // First and last occurrence being the same means that the nonce appears exactly once.
  EXPECT_EQ(policy.find("'nonce-xyz'"), policy.rfind("'nonce-xyz'"));
}

TEST(ContentPolicy, PagesAreMarkedWithTheNonceAndTheirWindow) {
  // One script tag without a nonce and one that already has its own, which must be kept.
  std::string html = "<html><head><script type=\"module\" src=\"/app.js\"></script>"
                     "<script nonce=\"kept\">x</script></head><body></body></html>";
  std::string marked = mark_scripts(html, "N1");
  EXPECT_EQ(marked, "<html><head><script type=\"module\" src=\"/app.js\" nonce=\"N1\"></script>"
                    "<script nonce=\"kept\">x</script></head><body></body></html>");
  EXPECT_EQ(mark_scripts(html, ""), html) << "no randomness, no nonce";
  EXPECT_EQ(add_window_label("<head></head>", "lyrics"),
            "<head><meta name=\"tunevane-window\" content=\"lyrics\"></head>");
  // The label goes into a quoted attribute, so a quote or angle bracket in it has to be escaped or
  // it would end the attribute early.
  EXPECT_EQ(add_window_label("<head>", "a\"<b"), "<head><meta name=\"tunevane-window\" content=\"a&quot;&lt;b\">");
  std::string a = make_nonce(), b = make_nonce();
  EXPECT_EQ(a.size(), 24u);
  // A nonce that repeated could be copied from an earlier page, so two calls must differ.
  EXPECT_NE(a, b);
}

TEST(ContentPolicy, ContextCarriesBothPolicies) {
  AppContext c = build_app_context();
  EXPECT_TRUE(c.security.production_policy.starts_with("default-src 'self'; script-src 'self'; "));
  // The semicolon after the address shows that the directive ends there, with the additions in
  // place.
  EXPECT_NE(c.security.development_policy.find("ws://localhost:1420 http://localhost:1420;"), std::string::npos);
}

}  // namespace
}  // namespace tunevane::shell
