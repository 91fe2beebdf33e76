// Which address phones are shown, and the address forms the server commands answer.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/io_context.hpp>

#include <charconv>

#include "host-app/lan/lan_commands.hpp"

namespace tunevane::app {

namespace {

// Gives nothing for empty, overlong or malformed text. The error-code overload keeps bad input
// from throwing.
std::optional<boost::asio::ip::address_v4> read_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// "a.b.c.d:port" with nothing after the port and the port in 16 bits.
std::optional<std::pair<std::string, uint16_t>> read_ipv4_and_port(std::string_view addr) {
  // Splits at the last colon, so any earlier colon ends up in the host part and fails the IPv4
  // parse.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  if (!read_ipv4(host) || port_text.empty()) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Parsing must use up the whole text: "80x" stops at the x and is refused. 70000 fits in
  // unsigned but not in 16 bits, so it needs its own test.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  return std::pair{std::string(host), static_cast<uint16_t>(port)};
}

}  // namespace

bool is_usable_lan_ipv4(std::string_view ip) {
  auto address = read_ipv4(ip);
  if (!address) return false;
  auto b = address->to_bytes();
  // Neither the all-zero address nor the broadcast address names a single machine a phone could
  // reach.
  if (address->is_unspecified() || address->to_uint() == 0xFFFFFFFFu) return false;
  // Leaves out loopback and link-local addresses.
  return b[0] != 127 && !(b[0] == 169 && b[1] == 254);
}

bool is_private_ipv4(std::string_view ip) {
  auto address = read_ipv4(ip);
  if (!address) return false;
  auto b = address->to_bytes();
  // The three private ranges of RFC 1918. For the middle one the second byte runs from 16 to 31,
  // so 172.20.x.x passes and 172.32.x.x does not.
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

// Gives one entry per IPv4 address, so an interface with two addresses appears twice. If the
// system call fails the list is empty, which callers can't tell from having no addresses.
std::vector<InterfaceAddress> interface_ipv4_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // The system may list an interface without an address, so the pointer is tested before its
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    out.push_back(InterfaceAddress{it->ifa_name ? it->ifa_name : "", text});
  }
  // Names and addresses have been copied into strings by now, so nothing returned points into the
  // freed list.
  freeifaddrs(list);
  return out;
}

// Learns which local address the system would use to reach the target, by connecting a UDP socket
// and reading its local end. Any failure gives nothing.
std::optional<std::string> probe_route_address(const std::string& target) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address_v4(target, ec);
  if (ec) return std::nullopt;
  socket.open(boost::asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  socket.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  // A UDP connect only picks the route; no datagram leaves the machine.
  socket.connect(boost::asio::ip::udp::endpoint(address, 80), ec);
  if (ec) return std::nullopt;
  auto local = socket.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  return local.address().to_string();
}

// Tries sources from most to least specific: the caller's choice, the probed route, a private
// interface address, then any usable one. The preferred address is returned unchecked, so callers
// validate it beforehand. If the probe finds loopback and the list holds a public address followed
// by a private one, the private one wins.
std::string choose_lan_host(const std::optional<std::string>& preferred,
                            const std::function<std::optional<std::string>()>& probe,
                            const std::vector<std::string>& interface_ips) {
  if (preferred && !preferred->empty()) return *preferred;
  if (probe) {
    if (auto found = probe(); found && is_usable_lan_ipv4(*found)) return *found;
  }
  for (const auto& ip : interface_ips) {
    if (is_usable_lan_ipv4(ip) && is_private_ipv4(ip)) return ip;
  }
  for (const auto& ip : interface_ips) {
    if (is_usable_lan_ipv4(ip)) return ip;
  }
  return "0.0.0.0";
}

std::string singer_qr_data(std::string_view addr) {
  auto parts = read_ipv4_and_port(addr);
  if (!parts || !is_usable_lan_ipv4(parts->first)) return "";
  // Keeps the address text as given, whereas lan_join_url writes the port anew from its parsed
  // number, so "08080" becomes 8080 there.
  return "ws://" + std::string(addr) + "/singer";
}

std::optional<std::string> lan_join_url(std::string_view addr) {
  auto parts = read_ipv4_and_port(addr);
  if (!parts || !is_usable_lan_ipv4(parts->first)) return std::nullopt;
  return "http://" + parts->first + ":" + std::to_string(parts->second) + "/";
}

}  // namespace tunevane::app
