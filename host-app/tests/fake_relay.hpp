// A stand-in for the cloud relay (or any server a host link speaks to) on 127.0.0.1, in
// the test's own process: it accepts on its own thread, answers each connection as told,
// greets it with frames of its own and records what the link sends. With a server TLS
// context it speaks "wss", with certificates the test makes for itself.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace tunevane::test_relay {

// What the relay does with a connection.
// Wire reads the frames off the socket itself, so that a test sees how each message was cut.
enum class Relay { Echo, Silent, Refuse401, Refuse500, CloseAtOnce, Wire };

// A frame as it crossed the wire.
struct WireFrame {
  bool fin = false;
  int opcode = 0;
  uint64_t length = 0;
};

class FakeRelay {
 public:
  static constexpr auto kWait = std::chrono::seconds(20);

  // Port 0 takes any free port; a given one lets a test bring a relay back where it was.
  explicit FakeRelay(Relay mode, uint16_t port = 0, boost::asio::ssl::context* tls = nullptr)
      : mode_(mode), tls_(tls), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), port}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRelay() {
    stop_ = true;
    boost::system::error_code ec;
    {
      // A blocked accept or read wakes on a shutdown, not on a close.
      std::lock_guard lock(mutex_);
      for (auto* s : sockets_) s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
    boost::asio::ip::tcp::socket waker(io_);
    waker.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (thread_.joinable()) thread_.join();
    for (auto& t : sessions_) t.join();
  }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  uint16_t port() const { return port_; }
  void set_mode(Relay mode) { mode_ = mode; }
  // Text frames sent to every connection the relay takes, before it reads.
  void greet(std::vector<std::string> frames) {
    std::lock_guard lock(mutex_);
    greeting_ = std::move(frames);
  }
  // Connections whose request reached the relay (past TLS, when it speaks TLS).
  int accepts() const { return accepts_.load(); }
  // Connections that ended in their TLS handshake.
  int tls_failures() const { return tls_failures_.load(); }
  int pings() const { return pings_.load(); }
  std::vector<std::string> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::string authorization() const {
    std::lock_guard lock(mutex_);
    return authorization_;
  }
  std::string target() const {
    std::lock_guard lock(mutex_);
    return target_;
  }
  std::vector<WireFrame> wire_frames() const {
    std::lock_guard lock(mutex_);
    return wire_frames_;
  }
  bool wait_frames(size_t n) const { return wait_for([&] { return frames_.size() >= n; }); }
  bool wait_accepts(int n) const { return wait_for([&] { return accepts_.load() >= n; }); }
  bool wait_pings(int n) const { return wait_for([&] { return pings_.load() >= n; }); }
  bool wait_tls_failures(int n) const { return wait_for([&] { return tls_failures_.load() >= n; }); }

 private:
  using tcp = boost::asio::ip::tcp;

  template <class Done>
  bool wait_for(Done done) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, done);
  }

  void serve() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      sessions_.emplace_back([this, s = std::move(socket)]() mutable { session(std::move(s)); });
    }
  }

  void session(tcp::socket socket) {
    {
      std::lock_guard lock(mutex_);
      sockets_.push_back(&socket);
    }
    if (tls_) {
      boost::asio::ssl::stream<tcp::socket&> stream(socket, *tls_);
      boost::system::error_code ec;
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) {
        ++tls_failures_;
        cv_.notify_all();
      } else {
        run_session(stream);
      }
    } else {
      run_session(socket);
    }
    std::lock_guard lock(mutex_);
    std::erase(sockets_, &socket);
  }

  template <class Stream>
  void run_session(Stream& stream) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace websocket = beast::websocket;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    // The mode this connection was met with: the link may hear of its connection, and the
    // test change the mode, before this thread looks again.
    const Relay mode = mode_;
    std::vector<std::string> greeting;
    {
      std::lock_guard lock(mutex_);
      authorization_ = std::string(req[http::field::authorization]);
      target_ = std::string(req.target());
      greeting = greeting_;
      ++accepts_;
    }
    cv_.notify_all();
    if (mode == Relay::Refuse401 || mode == Relay::Refuse500) {
      http::response<http::string_body> res{
          mode == Relay::Refuse401 ? http::status::unauthorized : http::status::internal_server_error, req.version()};
      res.body() = "no";
      res.prepare_payload();
      http::write(stream, res, ec);
      return;
    }
    websocket::stream<Stream&> ws(stream);
    ws.accept(req, ec);
    if (ec || mode == Relay::CloseAtOnce) return;
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_;
      cv_.notify_all();
    });
    for (const auto& frame : greeting) {
      ws.write(boost::asio::buffer(frame), ec);
      if (ec) return;
    }
    if (mode == Relay::Wire) return read_wire(stream);
    // A silent relay never reads, so it never answers a ping either.
    while (mode_ == Relay::Silent && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (;;) {
      beast::flat_buffer frame;
      ws.read(frame, ec);
      if (ec) return;
      std::lock_guard lock(mutex_);
      frames_.push_back(beast::buffers_to_string(frame.data()));
      cv_.notify_all();
    }
  }

  // Frame by frame, unmasked; each text message, whole or cut, is kept among the frames.
  template <class Stream>
  void read_wire(Stream& stream) {
    boost::system::error_code ec;
    auto read = [&](void* to, size_t n) { return boost::asio::read(stream, boost::asio::buffer(to, n), ec) == n; };
    std::string message;
    for (;;) {
      uint8_t head[2];
      if (!read(head, 2)) return;
      uint64_t length = head[1] & 0x7F;
      if (length >= 126) {
        uint8_t wide[8];
        const size_t n = length == 126 ? 2 : 8;
        if (!read(wide, n)) return;
        length = 0;
        for (size_t k = 0; k < n; ++k) length = length << 8 | wide[k];
      }
      uint8_t mask[4] = {};
      if ((head[1] & 0x80) && !read(mask, 4)) return;
      std::string payload(length, '\0');
      if (length > 0 && !read(payload.data(), payload.size())) return;
      for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(payload[k] ^ mask[k % 4]);
      const WireFrame frame{(head[0] & 0x80) != 0, head[0] & 0x0F, length};
      std::lock_guard lock(mutex_);
      wire_frames_.push_back(frame);
      if (frame.opcode != 1 && frame.opcode != 0) continue;
      message += payload;
      if (frame.fin) frames_.push_back(std::exchange(message, {}));
      cv_.notify_all();
    }
  }

  std::atomic<Relay> mode_;
  boost::asio::ssl::context* tls_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> sessions_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  std::atomic<int> tls_failures_{0};
  std::atomic<int> pings_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<tcp::socket*> sockets_;
  std::vector<std::string> greeting_;
  std::vector<std::string> frames_;
  std::vector<WireFrame> wire_frames_;
  std::string authorization_;
  std::string target_;
};

// A certificate authority made at test time, never written where a real peer looks: it
// signs server certificates for the names a test gives, all in memory as PEM text.
class TestAuthority {
 public:
  explicit TestAuthority(const std::string& name) : key_(new_key()), cert_(new_cert(name, key_.get(), nullptr, {})) {}

  // The authority's own certificate, for a trust store.
  std::string pem() const { return cert_pem(cert_.get()); }

  // A server context whose certificate names `dns_names` and chains to this authority.
  std::unique_ptr<boost::asio::ssl::context> server_context(const std::vector<std::string>& dns_names) const {
    Key key = new_key();
    Cert cert = new_cert(dns_names.empty() ? "server" : dns_names.front(), key.get(), this, dns_names);
    auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    const std::string cert_text = cert_pem(cert.get());
    ctx->use_certificate_chain(boost::asio::buffer(cert_text));
    const std::string key_text = key_pem(key.get());
    ctx->use_private_key(boost::asio::buffer(key_text), boost::asio::ssl::context::pem);
    return ctx;
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
  };
  struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
  using Cert = std::unique_ptr<X509, CertFree>;

  static void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
  }
  static Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
  }
  static void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
    X509_EXTENSION_free(ext);
  }
  // Self-signed when `issuer` is null (the authority), else signed by it.
  static Cert new_cert(const std::string& cn, EVP_PKEY* key, const TestAuthority* issuer,
                       const std::vector<std::string>& dns_names) {
    static std::atomic<long> serial{1};
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial.fetch_add(1));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509* signer = issuer ? issuer->cert_.get() : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (issuer) {
      add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
      add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
      std::string alt;
      for (const auto& dns : dns_names) alt += (alt.empty() ? "DNS:" : ",DNS:") + dns;
      if (!alt.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, alt);
    } else {
      add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
      add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    check(X509_sign(cert.get(), issuer ? issuer->key_.get() : key, EVP_sha256()) > 0, "signature");
    return cert;
  }
  static std::string bio_text(const std::function<int(BIO*)>& write) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr && write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  }
  static std::string cert_pem(X509* cert) {
    return bio_text([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  }
  static std::string key_pem(EVP_PKEY* key) {
    return bio_text([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  }

  Key key_;
  Cert cert_;
};

}  // namespace tunevane::test_relay
