// The SSH tunnel against a real OpenSSH server on loopback (key login) and a libssh test
// server (password login): a real engine client through it, many connections, idle and
// closed connections, stop, the failures of connect, the pinned host key, and the watchdog.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/log_handler.h"
#include "base/utf8.h"
#include "core/settings.h"
#include "engine/cloud_secrets.h"
#include "engine/cloud_tunnel.h"
#include "engine/comfyui_client.h"
#include "engine_fixture.h"
#include "fake_engine/fake_engine.h"
#include "log_capture.h"
#include "sshd/openssh_server.h"
#include "sshd/password_ssh_server.h"
#include "sshd/tcp_echo_server.h"
#include "test_util.h"
#include "web_test_util.h"
#include "image_prompt.h"

using namespace orvane;
using namespace orvane::engine;
using namespace std::chrono_literals;
namespace sfs = std::filesystem;
using testing_support::count;
using testing_support::has;
using testing_support::wait_until;

namespace {

// The tunnel's info lines are printed too while a test runs.
class TunnelLog {
 public:
  // The handler returns the message text unchanged, so the tests compare against bare "[tunnel]
  // ..." lines without a level or logger name.
  TunnelLog() {
    get_logger("cloud_tunnel").set_level(LogLevel::INFO);
    set_log_handler("cloud_tunnel", [](LogLevel, const std::string&, std::string_view m) { return std::string(m); });
  }
  // The logger and its handler are reached by name and outlive this object, so both are put back
  // here. WARNING is written as a fixed level, not read back from what was set before.
  ~TunnelLog() {
    set_log_handler("cloud_tunnel", nullptr);
    get_logger("cloud_tunnel").set_level(LogLevel::WARNING);
  }
  // As a member it is built before the constructor body turns INFO on and destroyed after the
  // destructor body turns it off, so it covers the whole time the extra lines are logged.
  testing_support::LogCapture capture;
};

Json image_workflow() { return testing_support::image_prompt("a lantern"); }

// A free port held by a listener of the test while it lives.
struct HeldPort {
  // Binds with the port field left at zero, which asks the kernel for a free port, and keeps
  // listening so that a later bind by the tunnel to the same loopback port must fail.
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    // The chosen number exists only after bind, so it is read back from the socket. It comes in
    // network byte order, hence the ntohs.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// Tests whether a port is free by taking it for a moment: bind and listen on loopback, then close
// whichever way it went, so the check itself leaves nothing holding the port.
bool can_bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Connections that were just closed can linger in TIME_WAIT and would make a plain bind fail
  // although the listener is gone. With SO_REUSEADDR those leftovers do not count, while a socket
  // still listening on the port does.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The lines of sshd's log that are authentication requests.
std::vector<std::string> auth_requests(const std::string& log) {
  // Returns the matching lines in log order. Some tests take an empty result as proof that no
  // login was tried; KeyWithPasswordOffersOnlyTheKey requires a non-empty one after a good login,
  // which shows that the wording searched for does appear in this log.
  std::vector<std::string> out;
  for (const auto& line : utf8::splitlines(log))
    if (has(line, "userauth-request for user")) out.push_back(line);
  return out;
}

// A few MB of bytes of every value, as an output file of the engine stand-in.
std::string large_output(const sfs::path& output_dir, const std::string& name) {
  // This is 5,242,880 + 12,345 = 5,255,225 bytes. The odd size is no multiple of a power-of-two
  // buffer, so the last piece of the transfer is a partial one.
  std::string data(5 * 1024 * 1024 + 12345, '\0');
  // A xorshift generator with a fixed seed: the bytes look random but are the same in each run, so
  // a failure can be repeated. The seed must not be zero, because a zero state stays zero.
  uint32_t x = 2463534242u;
  for (auto& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  testing_support::spit(output_dir / name, data);
  return data;
}

// Fetches the file through the tunnel's local port a few times, two at once; each reply whole.
void expect_large_replies_intact(int local_port, const std::string& name, const std::string& data) {
  // The name goes into the query without escaping, so callers must pass one that is valid in a URL
  // as it stands, such as "large.png".
  const std::string path = "/view?filename=" + name + "&subfolder=&type=output";
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> ts;
    // Each thread writes to its own index only and the vectors are read after both joins, so no
    // lock is needed.
    std::vector<std::string> errors(2), bodies(2);
    for (size_t i = 0; i < bodies.size(); ++i)
      ts.emplace_back([&, i] {
        // A client of its own per thread gives two separate connections, so two large replies
        // share the SSH session at the same time.
        httplib::Client http("127.0.0.1", local_port);
        // A stalled reply becomes an error text after 30 s without data, so the joins below cannot
        // wait forever on it.
        http.set_read_timeout(std::chrono::seconds(30));
        auto r = http.Get(path);
        // Failures are stored as text and asserted after the join. An ASSERT in here would return
        // from the lambda, not from the helper, and the rounds would go on.
        if (!r)
          errors[i] = httplib::to_string(r.error());
        else if (r->status != 200)
          errors[i] = "HTTP " + std::to_string(r->status);
        else
          bodies[i] = std::move(r->body);
      });
    for (auto& t : ts) t.join();
    for (size_t i = 0; i < bodies.size(); ++i) {
      // The checks go from cause to detail: transport error, then length, then content. The last
      // one compares inside EXPECT_TRUE so that a mismatch does not print megabytes of binary
      // data. An ASSERT that fails here leaves this helper, not the test that called it.
      ASSERT_EQ(errors[i], "") << "round " << round;
      ASSERT_EQ(bodies[i].size(), data.size()) << "round " << round;
      EXPECT_TRUE(bodies[i] == data) << "round " << round;
    }
  }
}

// Each test: the engine stand-in, an echo server, an OpenSSH server forwarding to both, and
// tunnels made on demand (to the engine or to the echo server).
class TunnelSshd : public ::testing::Test {
 protected:
  // The engine has to run first because its port goes into the server's list of ports. The echo
  // server is a member and so already exists at this point.
  void SetUp() override {
    engine = testing_support::start_fake_engine(tmp.path / "comfy");
    sshd = std::make_unique<testing_support::OpenSshServer>(tmp.path / "sshd",
                                                            std::vector<int>{engine->port(), echo.port()});
    // A machine without a usable OpenSSH server skips the test body instead of failing it.
    // TearDown still runs after a skip.
    std::string why;
    if (!sshd->start(&why)) GTEST_SKIP() << "OpenSSH server cannot start here, tunnel test skipped: " << why;
  }
  void TearDown() override {
    // Tunnels go before the server. In the other order a tunnel with a running watchdog would see
    // its server vanish and start to reconnect in the middle of the teardown.
    tunnels.clear();
    if (sshd) sshd->kill();
  }

  // Gives a tunnel its own local port and keeps the pinned host keys in the test's folder, where
  // tunnels of the same test share them. The time scale of 0.1 shortens the waits of the watchdog,
  // while its log lines still name the full 2, 4 and 8 seconds that the tests match as text.
  CloudTunnelOptions options(int remote_port) {
    CloudTunnelOptions o;
    o.user = sshd->user();
    o.local_port = testing_support::free_port();
    o.remote_port = remote_port;
    o.host_key_file = tmp.path / "cloud_known_hosts.json";
    o.time_scale = 0.1;
    return o;
  }
  // The port argument wins over the one in the options. The tunnel is held through a unique_ptr,
  // so the returned reference stays valid when the vector grows, until TearDown clears it.
  CloudTunnel& tunnel_to(int remote_port, CloudTunnelOptions o) {
    o.remote_port = remote_port;
    tunnels.push_back(std::make_unique<CloudTunnel>(o));
    return *tunnels.back();
  }
  CloudTunnel& tunnel_to(int remote_port) { return tunnel_to(remote_port, options(remote_port)); }
  // The password is passed on beside the key, which lets a test check that it is not used when a
  // key is given.
  std::pair<bool, std::string> connect_key(CloudTunnel& t, const std::string& password = "") {
    return t.connect("127.0.0.1", sshd->port(), password, sshd->client_key().string());
  }
  std::string view_path(const std::string& filename) { return "/view?filename=" + filename + "&subfolder=&type=output"; }

  // Members are destroyed in reverse order, so the folder stays until the servers and the tunnels
  // that were given paths inside it are gone.
  testing_support::TempFolder tmp{"tunnel"};
  TunnelLog log;
  testing_support::TcpEchoServer echo;
  std::unique_ptr<fake::FakeEngine> engine;
  std::unique_ptr<testing_support::OpenSshServer> sshd;
  std::vector<std::unique_ptr<CloudTunnel>> tunnels;
};

TEST_F(TunnelSshd, StatusBeforeAnyConnect) {
  // Built directly and not through options(), whose test values would hide the defaults. Nothing
  // connects here, so the fixed port 18788 need not be free on the machine.
  CloudTunnel t;  // the program's defaults
  EXPECT_EQ(t.status(), (Json{{"state", "idle"}, {"connected", false}, {"host", ""}, {"port", 0},
                              {"local_port", 18788}, {"error", ""}}));
  EXPECT_EQ(t.options().user, "root");
  EXPECT_EQ(t.options().remote_host, "127.0.0.1");
  EXPECT_EQ(t.options().remote_port, 8188);
  EXPECT_EQ(t.options().connect_timeout, 15);
  EXPECT_EQ(t.options().keepalive_interval, 30);
  // The port argument may be of different kinds: the number 19000 is taken, while the text "x" and
  // null fall back to 18788.
  EXPECT_EQ(CloudTunnelOptions::for_program("/app", 19000).local_port, 19000);
  EXPECT_EQ(CloudTunnelOptions::for_program("/app", "x").local_port, 18788);
  EXPECT_EQ(CloudTunnelOptions::for_program("/app", nullptr).host_key_file, sfs::path("/app/cloud_known_hosts.json"));
}

TEST_F(TunnelSshd, RealEngineClientThroughTheTunnel) {
  CloudTunnel& t = tunnel_to(engine->port());
  ASSERT_EQ(connect_key(t), std::make_pair(true, std::string("连接成功")));
  EXPECT_EQ(t.state(), "connected");
  EXPECT_TRUE(t.is_connected());
  const std::string local = "127.0.0.1:" + std::to_string(t.local_port());
  EXPECT_TRUE(log.capture.has("[tunnel] 已连接 127.0.0.1:" + std::to_string(sshd->port()) + " → 本地" +
                              std::to_string(t.local_port())));

  // The client knows only the tunnel's local address, so its HTTP requests and its WebSocket both
  // have to pass through the forward.
  ComfyUIClient client("http://" + local, "ws://" + local + "/ws");
  fake::NodeScript slow;  // the wait is on the WebSocket before the sampler reports progress
  slow.delay = 500ms;
  slow.progress_steps = 0;
  engine->set_node_script("4", slow);
  Json wf = image_workflow();
  auto [pid, cid] = client.queue_prompt(wf);
  std::vector<Json> progress;
  WaitOptions wo;
  wo.on_progress = [&](const Json& d) { progress.push_back(d); };
  ASSERT_TRUE(client.wait_for_completion(pid, cid, wo));
  EXPECT_FALSE(progress.empty());  // the WebSocket ran through the tunnel
  const Json h = client.get_history(pid);
  // The history is keyed by prompt id, and the image is listed under the outputs of node 9.
  const std::string name = h[pid]["outputs"]["9"]["images"][0]["filename"].get<std::string>();

  // The same image is fetched through the tunnel and read straight from disk, so the comparison
  // shows that the bytes arrived unchanged.
  httplib::Client http("127.0.0.1", t.local_port());
  auto r = http.Get(view_path(name));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, testing_support::slurp(engine->output_dir() / name));
  // A PNG file starts with the byte 0x89 followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(r->body.substr(1, 3), "PNG");

  const Json probe = t.probe();
  EXPECT_TRUE(probe["ok"].get<bool>()) << probe.dump();
  EXPECT_FALSE(probe["stats"]["devices"].empty());
}

TEST_F(TunnelSshd, ReplyOfSeveralMegabytesArrivesWhole) {
  CloudTunnel& t = tunnel_to(engine->port());
  ASSERT_EQ(connect_key(t), std::make_pair(true, std::string("连接成功")));
  // The file is put straight into the output folder, so the reply needs no workflow run.
  const std::string data = large_output(engine->output_dir(), "large.png");
  expect_large_replies_intact(t.local_port(), "large.png", data);
}

TEST_F(TunnelSshd, ProbeAnswers) {
  CloudTunnel& t = tunnel_to(engine->port());
  EXPECT_EQ(t.probe()["ok"], false);  // nothing listens yet
  ASSERT_TRUE(connect_key(t).first);
  // Each fault here answers one request. The first probe after connecting gets the 502, the next
  // gets status 200 with a body that is not JSON, and the third reaches the engine's normal
  // answer.
  fake::HttpFault bad_gateway;
  bad_gateway.path = "/system_stats";
  bad_gateway.status = 502;
  engine->add_http_fault(bad_gateway);
  EXPECT_EQ(t.probe(), (Json{{"ok", false}, {"error", "HTTP 502"}}));
  fake::HttpFault not_json = bad_gateway;
  not_json.status = 200;
  not_json.body = "<html>";
  engine->add_http_fault(not_json);
  const Json p = t.probe();
  EXPECT_EQ(p["ok"], false);
  // The text of a failed JSON parse is not pinned down; it merely has to say something.
  EXPECT_FALSE(p["error"].get<std::string>().empty());
  EXPECT_EQ(t.probe()["ok"], true);
  // A failed probe tells about the engine behind the tunnel and leaves the state of the tunnel
  // itself alone.
  EXPECT_EQ(t.state(), "connected");
}

TEST_F(TunnelSshd, ThirtyTwoConnectionsAtOnce) {
  CloudTunnel& t = tunnel_to(engine->port());
  ASSERT_TRUE(connect_key(t).first);
  const std::string local = "127.0.0.1:" + std::to_string(t.local_port());
  ComfyUIClient client("http://" + local, "ws://" + local + "/ws");
  // One finished run supplies an image whose bytes are known from disk, so that the threads below
  // can check content and not just a status.
  Json wf = image_workflow();
  auto [pid, cid] = client.queue_prompt(wf);
  ASSERT_TRUE(client.wait_for_completion(pid, cid));
  const std::string name = client.get_history(pid)[pid]["outputs"]["9"]["images"][0]["filename"].get<std::string>();
  const std::string png = testing_support::slurp(engine->output_dir() / name);

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&] {
      httplib::Client http("127.0.0.1", t.local_port());
      // With keep-alive a thread sends its six requests over one connection, so the connections
      // overlap instead of being opened and closed in turn. In total 32 threads × 3 rounds × 2
      // requests make 192 replies.
      http.set_keep_alive(true);
      bool ok = true;
      for (int k = 0; k < 3; ++k) {
        auto a = http.Get("/system_stats");
        auto b = http.Get(view_path(name));
        // The order matters: a result is empty after a transport error, so it is tested before its
        // status or body is touched. One bad reply keeps the flag false for the remaining rounds.
        ok = ok && a && a->status == 200 && parse_json(a->body).contains("devices") && b && b->body == png;
      }
      if (ok) ++good;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 32);
  EXPECT_TRUE(t.is_connected());
}

TEST_F(TunnelSshd, IdleConnectionCarriesDataAgainAndLocalCloseEndsOnlyItsChannel) {
  CloudTunnelOptions o = options(echo.port());
  // The default interval is 30 s; at 1 the idle pause below is long enough to include keep-alives.
  o.keepalive_interval = 1;
  CloudTunnel& t = tunnel_to(echo.port(), o);
  ASSERT_TRUE(connect_key(t).first);
  // Two connections over one SSH session: the first is closed later while the second shows that
  // its own channel goes on.
  webtest::Conn a(t.local_port()), b(t.local_port());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.send_all("ping-a"));
  EXPECT_EQ(a.read_some(5000), std::optional<std::string>("ping-a"));
  ASSERT_TRUE(b.send_all("ping-b"));
  EXPECT_EQ(b.read_some(5000), std::optional<std::string>("ping-b"));

  std::this_thread::sleep_for(2500ms);  // idle over several keep-alives
  ASSERT_TRUE(a.send_all("again"));
  EXPECT_EQ(a.read_some(5000), std::optional<std::string>("again"));

  a.close();
  // The close travels through the tunnel to the echo server and takes a moment, so it is awaited.
  // The count must be exactly 1: connection b is still open.
  EXPECT_TRUE(wait_until([&] { return echo.peer_closed() == 1; })) << echo.peer_closed();
  ASSERT_TRUE(b.send_all("still"));
  EXPECT_EQ(b.read_some(5000), std::optional<std::string>("still"));
  EXPECT_TRUE(t.is_connected());
  // Still the two connections from the start, so neither the idle time nor the close made the
  // tunnel open another one.
  EXPECT_EQ(echo.accepted(), 2);
}

TEST_F(TunnelSshd, CloudSideCloseEndsThatConnectionOnly) {
  CloudTunnel& t = tunnel_to(echo.port());
  ASSERT_TRUE(connect_key(t).first);
  webtest::Conn a(t.local_port());
  ASSERT_TRUE(a.send_all("one"));
  // The echo proves that the channel is up before the far end closes it; otherwise the empty read
  // below could come from a connection that never worked.
  EXPECT_EQ(a.read_some(5000), std::optional<std::string>("one"));
  echo.close_all();
  EXPECT_EQ(a.read_some(5000), std::nullopt);  // closed
  echo.keep_new();
  // No new connect call is made, so this connection uses the SSH session that carried the first
  // one.
  webtest::Conn b(t.local_port());
  ASSERT_TRUE(b.send_all("two"));
  EXPECT_EQ(b.read_some(5000), std::optional<std::string>("two"));
  EXPECT_TRUE(t.is_connected());
}

TEST_F(TunnelSshd, StopEndsOpenConnectionsAndFreesThePort) {
  CloudTunnel& t = tunnel_to(echo.port());
  ASSERT_TRUE(connect_key(t).first);
  std::vector<std::unique_ptr<webtest::Conn>> conns;
  // Each connection echoes a byte before the stop, so the end of stream seen afterwards is the
  // work of stop and not of a channel that failed to open.
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<webtest::Conn>(t.local_port()));
    ASSERT_TRUE(conns.back()->send_all("x"));
    ASSERT_EQ(conns.back()->read_some(5000), std::optional<std::string>("x"));
  }
  // The checks that follow do not wait: by the time stop returns, the state is set and the
  // listening port is released.
  t.stop();
  EXPECT_EQ(t.state(), "stopped");
  EXPECT_FALSE(t.is_connected());
  EXPECT_TRUE(can_bind(t.local_port()));
  for (auto& c : conns) EXPECT_EQ(c->read_some(5000), std::nullopt);
  EXPECT_EQ(log.capture.with("[tunnel] 已停止").size(), 1u);
  EXPECT_EQ(t.probe()["ok"], false);

  // Stopping a tunnel that never connected is allowed. It moves from idle to stopped and logs its
  // line as well, which brings the count from 1 to 2.
  CloudTunnel never;
  never.stop();
  EXPECT_EQ(never.state(), "stopped");
  EXPECT_EQ(log.capture.with("[tunnel] 已停止").size(), 2u);
}

TEST_F(TunnelSshd, ConnectFailures) {
  // Nothing listens on this port, so a connection to it on loopback is refused.
  const int closed_port = testing_support::free_port();
  struct Case {
    std::string host;
    int port;
    std::string part;  // what the text carries for the connection test's hints
  };
  // The two cases fail at different steps, the TCP connection and the name lookup. Names under
  // .invalid are reserved and do not resolve, so the second case needs no network.
  const std::vector<Case> cases = {
      {"127.0.0.1", closed_port, "refused"},
      {"nonexistent-host.invalid", 22, "getaddrinfo"},
  };
  CloudTunnel& t = tunnel_to(engine->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Emptied for each case, so that the count of one failure line below belongs to this attempt.
    log.capture.clear();
    const auto [ok, text] = t.connect(c.host, c.port, "secret-pw");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(has(text, c.part)) << text;
    EXPECT_EQ(t.state(), "failed");
    // The returned text, the stored error and the log line must be the same string. Host and port
    // are recorded even though the attempt failed.
    EXPECT_EQ(t.last_error(), text);
    EXPECT_EQ(t.host(), c.host);
    EXPECT_EQ(t.port(), c.port);
    EXPECT_FALSE(t.is_connected());
    EXPECT_EQ(log.capture.with("[tunnel] 连接失败: " + text).size(), 1u);
  }

  // no credential at all: nothing is offered to the server
  const size_t mark = sshd->log().size();
  const auto [ok, text] = t.connect("127.0.0.1", sshd->port());
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "No authentication methods available");
  EXPECT_TRUE(auth_requests(sshd->log_since(mark)).empty());
  EXPECT_FALSE(has(log.capture.text(), "secret-pw"));
}

TEST_F(TunnelSshd, KeyWithPasswordOffersOnlyTheKey) {
  CloudTunnel& t = tunnel_to(engine->port());
  const size_t mark = sshd->log().size();
  ASSERT_TRUE(connect_key(t, "never-sent").first);
  const auto requests = auth_requests(sshd->log_since(mark));
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(requests.empty());
  for (const auto& line : requests) EXPECT_TRUE(has(line, "method publickey")) << line;
}

TEST_F(TunnelSshd, HeldLocalPortFailsAndClosesTheSession) {
  // The listener has to exist before the tunnel connects and stays until the end of the test, so
  // the tunnel's local bind fails each time it is tried.
  HeldPort held;
  CloudTunnelOptions o = options(engine->port());
  o.local_port = held.port;
  CloudTunnel& t = tunnel_to(engine->port(), o);
  const size_t mark = sshd->log().size();
  const auto [ok, text] = connect_key(t);
  EXPECT_FALSE(ok);
  // This failure shows up after the login has succeeded, which is why the test also looks at what
  // became of the SSH session.
  EXPECT_TRUE(has(text, "Address already in use")) << text;
  EXPECT_EQ(t.state(), "failed");
  EXPECT_FALSE(t.is_connected());
  // the authenticated session was closed at once
  EXPECT_TRUE(wait_until([&] {
    // The server writes its log on its own time, so the lines are polled. Either wording of the
    // disconnect counts.
    const std::string l = sshd->log_since(mark);
    return has(l, "Accepted publickey") && (has(l, "Received disconnect") || has(l, "Disconnected from"));
  }));
}

TEST_F(TunnelSshd, PortAsTextAndTwoThreadsConnectingAtOnce) {
  CloudTunnel& t = tunnel_to(echo.port());
  // A port that is not a number throws instead of returning a failed pair, and it does so before
  // anything is recorded: the state is still idle, with no host and port 0.
  EXPECT_THROW(t.connect("127.0.0.1", "twenty", "", sshd->client_key().string()), ValueError);
  EXPECT_EQ(t.state(), "idle");
  EXPECT_EQ(t.host(), "");
  EXPECT_EQ(t.port(), 0);

  // One thread gives the port as digits in a string, the other as a number. Each writes its own
  // result, which is read after both joins.
  std::pair<bool, std::string> r1, r2;
  std::thread a([&] { r1 = t.connect("127.0.0.1", std::to_string(sshd->port()), "", sshd->client_key().string()); });
  std::thread b([&] { r2 = t.connect("127.0.0.1", sshd->port(), "", sshd->client_key().string()); });
  a.join();
  b.join();
  EXPECT_EQ(r1, std::make_pair(true, std::string("连接成功")));
  EXPECT_EQ(r2, std::make_pair(true, std::string("连接成功")));
  EXPECT_EQ(t.port(), sshd->port());
  // Two logins show that both calls did a full connect. The tunnel left over must still forward,
  // although both were to listen on the same local port.
  EXPECT_EQ(count(sshd->log(), "Accepted publickey"), 2u);
  webtest::Conn c(t.local_port());
  ASSERT_TRUE(c.send_all("hi"));
  EXPECT_EQ(c.read_some(5000), std::optional<std::string>("hi"));
}

TEST_F(TunnelSshd, ChangedHostKeyIsRefusedBeforeAnyCredentialThenRepinned) {
  CloudTunnel& t = tunnel_to(echo.port());
  ASSERT_TRUE(connect_key(t).first);
  // The first connect finds no entry for this server and pins the key it meets. The text starts
  // with "SHA256:"; rfind with position 0 is a prefix test.
  const std::string first = t.host_key_fingerprint();
  ASSERT_EQ(first.rfind("SHA256:", 0), 0u);
  const std::string entry = "[127.0.0.1]:" + std::to_string(sshd->port());
  EXPECT_EQ(read_json_file(tmp.path / "cloud_known_hosts.json")[entry]["fingerprint"], first);
  EXPECT_TRUE(log.capture.has(first));  // the pinned fingerprint is shown

  // The tunnel is stopped first, then the server comes back under the same address with another
  // key, so that the same entry is looked up again.
  t.stop();
  sshd->kill();
  ASSERT_TRUE(sshd->new_host_key());
  ASSERT_TRUE(sshd->start());
  const size_t mark = sshd->log().size();
  const auto [ok, text] = t.connect("127.0.0.1", sshd->port(), "a-password");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text.rfind("主机密钥与首次连接时记录的不一致，已拒绝连接", 0), 0u) << text;
  // The refusal names the old fingerprint, and further down the new one is looked for in this same
  // text, so a user can compare the two.
  EXPECT_TRUE(has(text, first));
  EXPECT_EQ(t.state(), "failed");
  EXPECT_EQ(t.last_error(), text);
  EXPECT_TRUE(auth_requests(sshd->log_since(mark)).empty());
  // A refused key must not overwrite the pin. If it did, a simple second try would be let through.
  EXPECT_EQ(read_json_file(tmp.path / "cloud_known_hosts.json")[entry]["fingerprint"], first);
  // with the key too: still refused
  EXPECT_FALSE(connect_key(t).first);

  // The last argument accepts the changed key. This call replaces the pin, and the ordinary
  // connect at the end then succeeds against the new one.
  ASSERT_TRUE(t.connect("127.0.0.1", sshd->port(), "", sshd->client_key().string(), true).first);
  const std::string second = t.host_key_fingerprint();
  EXPECT_NE(second, first);
  EXPECT_TRUE(has(text, second));
  EXPECT_EQ(read_json_file(tmp.path / "cloud_known_hosts.json")[entry]["fingerprint"], second);
  EXPECT_TRUE(connect_key(t).first);
}

TEST_F(TunnelSshd, WatchdogGivesUpAfterThreeAttempts) {
  CloudTunnel& t = tunnel_to(echo.port());
  ASSERT_TRUE(connect_key(t).first);
  t.start_watchdog("", sshd->client_key().string());
  std::this_thread::sleep_for(700ms);  // checks that find it connected change nothing
  EXPECT_EQ(t.state(), "connected");
  EXPECT_FALSE(log.capture.has("断线"));

  sshd->kill();
  // The final error is awaited rather than the state, because it appears only once all attempts
  // are used up.
  ASSERT_TRUE(wait_until([&] { return t.last_error() == "自动重连3次仍失败"; }, 20s)) << t.last_error();
  EXPECT_EQ(t.state(), "failed");
  const std::string text = log.capture.text();
  // The pause doubles with each attempt, 2, 4 and 8 seconds in the text, and a failed connect must
  // follow each announcement before the next one appears.
  testing_support::expect_in_order(text, {"[tunnel] 断线，2s后第1/3次重连...", "[tunnel] 连接失败: ",
                                          "[tunnel] 断线，4s后第2/3次重连...", "[tunnel] 连接失败: ",
                                          "[tunnel] 断线，8s后第3/3次重连...", "[tunnel] 连接失败: ",
                                          "[tunnel] 自动重连3次仍失败"});
  std::this_thread::sleep_for(1500ms);  // the loop has ended: no fourth attempt
  EXPECT_EQ(count(log.capture.text(), "[tunnel] 连接失败: "), 3u);
  EXPECT_EQ(count(log.capture.text(), "次重连..."), 3u);
}

TEST_F(TunnelSshd, WatchdogReconnectsAndCountsAfreshAfterARecovery) {
  CloudTunnel& t = tunnel_to(echo.port());
  ASSERT_TRUE(connect_key(t).first);
  t.start_watchdog("", sshd->client_key().string());
  sshd->kill();
  // The restart is timed by the log line: the server comes back during the first back-off, so
  // attempt 1 of 3 already finds it.
  ASSERT_TRUE(wait_until([&] { return log.capture.has("2s后第1/3次重连"); }));
  ASSERT_TRUE(sshd->start());
  ASSERT_TRUE(wait_until([&] { return t.is_connected() && t.state() == "connected"; }, 20s));
  std::this_thread::sleep_for(1200ms);  // a check finds it up and resets the count
  EXPECT_EQ(count(log.capture.text(), "次重连..."), 1u);
  webtest::Conn c(t.local_port());
  ASSERT_TRUE(c.send_all("back"));
  EXPECT_EQ(c.read_some(5000), std::optional<std::string>("back"));

  sshd->kill();
  // The second drop must be announced as 1/3 again. A count that was not reset would have logged
  // 2/3, which the check below rules out.
  ASSERT_TRUE(wait_until([&] { return count(log.capture.text(), "次重连...") == 2u; }));
  EXPECT_EQ(count(log.capture.text(), "2s后第1/3次重连"), 2u);
  EXPECT_FALSE(log.capture.has("2/3"));
  // The server is down at this point, so the loop is ended here instead of being left to retry.
  t.stop();
}

TEST_F(TunnelSshd, StopDuringBackOffEndsTheLoopWithoutAReconnect) {
  CloudTunnel& t = tunnel_to(echo.port());
  ASSERT_TRUE(connect_key(t).first);
  t.start_watchdog("", sshd->client_key().string());
  sshd->kill();
  ASSERT_TRUE(wait_until([&] { return log.capture.has("2s后第1/3次重连"); }));
  t.stop();
  std::this_thread::sleep_for(2s);  // past the back-off and the next checks
  EXPECT_EQ(t.state(), "stopped");
  // The server is still down, so a reconnect attempt would have left a failure line. Its absence
  // shows that the loop ended inside the back-off.
  EXPECT_FALSE(log.capture.has("[tunnel] 连接失败"));
  EXPECT_EQ(count(log.capture.text(), "次重连..."), 1u);
}

TEST_F(TunnelSshd, SecondStartEndsTheFirstLoop) {
  CloudTunnel& t = tunnel_to(echo.port());
  ASSERT_TRUE(connect_key(t).first);
  t.start_watchdog("", sshd->client_key().string());
  // The second call replaces the first loop. Two loops running side by side would each announce
  // the drop and each give up, doubling the counts checked below.
  t.start_watchdog("", sshd->client_key().string());
  sshd->kill();
  ASSERT_TRUE(wait_until([&] { return t.last_error() == "自动重连3次仍失败"; }, 20s));
  // Extra time after the first give-up, so that a second loop slightly behind the first would
  // still be noticed.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(log.capture.text(), "2s后第1/3次重连"), 1u);
  EXPECT_EQ(count(log.capture.text(), "[tunnel] 自动重连3次仍失败"), 1u);
}

// Password login against the libssh test server.
class TunnelPassword : public ::testing::Test {
 protected:
  // Called by the tests and not from SetUp, because they need different servers: one that takes
  // keyboard-interactive logins only, or one that delays its answer to a login.
  void start(bool keyboard_interactive_only = false, std::chrono::milliseconds auth_delay = {}) {
    engine = testing_support::start_fake_engine(tmp.path / "comfy");
    testing_support::PasswordSshServer::Options o;
    o.password = kPassword;
    o.keyboard_interactive_only = keyboard_interactive_only;
    o.auth_delay = auth_delay;
    o.permit_ports = {engine->port()};
    server = std::make_unique<testing_support::PasswordSshServer>(tmp.path / "ssh", o);
    std::string why;
    if (!server->start(&why)) GTEST_SKIP() << "the test SSH server cannot start: " << why;
    CloudTunnelOptions to;
    to.user = "cloud";
    to.local_port = testing_support::free_port();
    to.remote_port = engine->port();
    to.host_key_file = tmp.path / "cloud_known_hosts.json";
    to.time_scale = 0.1;
    tunnel = std::make_unique<CloudTunnel>(to);
  }
  void TearDown() override {
    // The tunnel goes first, so that a running watchdog does not react to the server being
    // stopped.
    tunnel.reset();
    if (server) server->stop();
  }
  // The spaces at both ends and in the middle are deliberate: code that trims or splits the
  // password anywhere on its way would fail the login.
  static constexpr const char* kPassword = " pass word ";

  testing_support::TempFolder tmp{"tunnel_pw"};
  TunnelLog log;
  std::unique_ptr<fake::FakeEngine> engine;
  std::unique_ptr<testing_support::PasswordSshServer> server;
  std::unique_ptr<CloudTunnel> tunnel;
};

TEST_F(TunnelPassword, RightPasswordForwardsWrongOneFailsCleanly) {
  start();
  const auto [bad, text] = tunnel->connect("127.0.0.1", server->port(), "wrong password");
  EXPECT_FALSE(bad);
  EXPECT_TRUE(has(text, "Authentication")) << text;
  EXPECT_EQ(tunnel->state(), "failed");
  EXPECT_EQ(tunnel->last_error(), text);
  EXPECT_FALSE(tunnel->is_connected());
  // The wrong password is tried once and gives one failure line; the server has counted no login.
  EXPECT_EQ(log.capture.with("[tunnel] 连接失败: ").size(), 1u);
  EXPECT_EQ(server->logins(), 0);

  // The same tunnel object connects after its failed attempt, so a failure does not use it up.
  ASSERT_EQ(tunnel->connect("127.0.0.1", server->port(), kPassword), std::make_pair(true, std::string("连接成功")));
  EXPECT_EQ(server->logins(), 1);
  const Json probe = tunnel->probe();
  EXPECT_TRUE(probe["ok"].get<bool>()) << probe.dump();
  EXPECT_FALSE(has(log.capture.text(), "wrong password"));
  EXPECT_FALSE(has(log.capture.text(), kPassword));
}

TEST_F(TunnelPassword, ReplyOfSeveralMegabytesArrivesWhole) {
  start();
  ASSERT_EQ(tunnel->connect("127.0.0.1", server->port(), kPassword), std::make_pair(true, std::string("连接成功")));
  const std::string data = large_output(engine->output_dir(), "large.png");
  expect_large_replies_intact(tunnel->local_port(), "large.png", data);
}

TEST_F(TunnelPassword, KeyboardInteractiveWhenOnlyThatIsOffered) {
  // The server offers no plain password method, so the password has to be given as the answer to
  // an interactive prompt.
  start(true);
  EXPECT_FALSE(tunnel->connect("127.0.0.1", server->port(), "wrong").first);
  ASSERT_TRUE(tunnel->connect("127.0.0.1", server->port(), kPassword).first);
  EXPECT_EQ(server->logins(), 1);
  const auto tried = server->attempts();
  EXPECT_NE(std::find(tried.begin(), tried.end(), "keyboard-interactive"), tried.end());
  EXPECT_TRUE(tunnel->probe()["ok"].get<bool>());
}

TEST_F(TunnelPassword, KeyFileMeansNoPasswordIsSent) {
  start();
  std::string why;
  // The key is well formed but was never given to the server, so the login has to fail. The tunnel
  // must not fall back to the password, although the right one was passed along.
  ASSERT_TRUE(testing_support::make_ed25519_key(tmp.path / "id_ed25519", &why)) << why;
  EXPECT_FALSE(tunnel->connect("127.0.0.1", server->port(), kPassword, (tmp.path / "id_ed25519").string()).first);
  EXPECT_EQ(server->attempts(), std::vector<std::string>{"publickey"});
  // A missing file and one that holds no key both fail on the client's side. The list of attempts
  // therefore still has the single publickey entry at the end.
  const auto [ok, text] = tunnel->connect("127.0.0.1", server->port(), kPassword, (tmp.path / "missing").string());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(has(text, "私钥文件无法读取")) << text;
  testing_support::spit(tmp.path / "not_a_key", "hello");
  EXPECT_TRUE(has(tunnel->connect("127.0.0.1", server->port(), "", (tmp.path / "not_a_key").string()).second,
                  "Ed25519"));
  EXPECT_EQ(server->attempts(), std::vector<std::string>{"publickey"});
}

TEST_F(TunnelPassword, ChangedHostKeySendsNoPassword) {
  start();
  // This connect pins the server's first key, the one that the later attempt is measured against.
  ASSERT_TRUE(tunnel->connect("127.0.0.1", server->port(), kPassword).first);
  tunnel->stop();
  server->stop();
  ASSERT_TRUE(server->new_host_key());
  ASSERT_TRUE(server->start());
  // Attempts from the first login are already counted, so the total is compared before and after
  // and not with zero.
  const size_t before = server->attempts().size();
  const auto [ok, text] = tunnel->connect("127.0.0.1", server->port(), kPassword);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(has(text, "主机密钥与首次连接时记录的不一致")) << text;
  EXPECT_EQ(server->attempts().size(), before);
  EXPECT_EQ(server->logins(), 1);
}

TEST_F(TunnelPassword, ConnectFromSettingsStartsOneWatchdog) {
  start();
  Settings settings(tmp.path / "settings.json");
  settings.update(Json{{"cloud_ssh_host", "127.0.0.1"},
                       {"cloud_ssh_port", server->port()},
                       {"cloud_password_enc", encrypt_password(kPassword)}});
  // Nothing in this test starts a watchdog, yet the reconnect lines below appear: connecting from
  // settings starts it, with the stored password.
  ASSERT_EQ(connect_from_settings(settings, *tunnel), std::make_pair(true, std::string("连接成功")));
  EXPECT_TRUE(tunnel->probe()["ok"].get<bool>());
  server->stop();
  ASSERT_TRUE(wait_until([&] { return tunnel->last_error() == "自动重连3次仍失败"; }, 30s)) << tunnel->last_error();
  EXPECT_EQ(count(log.capture.text(), "2s后第1/3次重连"), 1u);
  EXPECT_FALSE(has(log.capture.text(), kPassword));
}

// The machine's password changes while the loop of the earlier connection retries with the old
// one; connecting with the new one ends that loop first, so the new tunnel is not replaced.
TEST_F(TunnelPassword, NewPasswordWhileTheOldLoopRetriesKeepsTheNewTunnel) {
  // With a login delayed by 700 ms, the connection under the new password is still being made when
  // the shortened first back-off of the old loop runs out. That overlap is what the test is about.
  start(false, 700ms);
  const std::string fresh = "fresh word";
  Settings settings(tmp.path / "settings.json");
  auto store_password = [&](const std::string& pw) {
    settings.update(Json{{"cloud_ssh_host", "127.0.0.1"},
                         {"cloud_ssh_port", server->port()},
                         {"cloud_password_enc", encrypt_password(pw)}});
  };
  store_password(kPassword);
  ASSERT_TRUE(connect_from_settings(settings, *tunnel).first);
  server->stop();
  // The password changes while the server is down, so a retry by the old loop with the stored
  // password will be turned away.
  server->set_password(fresh);
  ASSERT_TRUE(server->start());
  ASSERT_TRUE(wait_until([&] { return tunnel->state() == "retrying"; }, 10s)) << tunnel->state();
  // The old loop's back-off ends while the new connection is made.
  store_password(fresh);
  // The old password may well have been tried before this point, so tries are judged from this
  // index on. That relies on the server's list only growing.
  const size_t before = server->passwords_tried().size();
  ASSERT_EQ(connect_from_settings(settings, *tunnel), std::make_pair(true, std::string("连接成功")));
  // Long enough for a surviving old loop to wake up and act on the tunnel before the state is
  // checked.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(tunnel->state(), "connected") << tunnel->last_error();
  EXPECT_TRUE(tunnel->probe()["ok"].get<bool>());
  const auto tried = server->passwords_tried();
  EXPECT_EQ(std::count(tried.begin() + static_cast<std::ptrdiff_t>(before), tried.end(), std::string(kPassword)), 0)
      << "the old loop reconnected with the old password";
  tunnel->stop();
}

}  // namespace
