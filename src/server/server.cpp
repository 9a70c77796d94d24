#include "server/server.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii.h"
#include "http/multipart.h"
#include "http/request_head.h"
#include "exec/sole_runner.h"
#include "server/answer.h"

namespace hostprobe::server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Most request heads fit; larger ones grow the buffer by doubling.
constexpr std::size_t kInitialBuffer = 2048;
constexpr std::size_t kMinReadSpace = 512;
constexpr std::size_t kBodyReadBuffer = 16 * 1024;

// Counts what it lives for: a connection, or a request being answered.
class ActiveCount {
 public:
  explicit ActiveCount(std::atomic<std::size_t>& n) : n_(&n) { n.fetch_add(1, std::memory_order_relaxed); }
  // A place among at most `most`, or none when all are taken. Taking and checking are one step, so
  // that threads accepting at the same moment never pass the cap together.
  static std::optional<ActiveCount> TryTake(std::atomic<std::size_t>& n, std::size_t most) {
    if (n.fetch_add(1, std::memory_order_relaxed) >= most) {
      n.fetch_sub(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    return ActiveCount(&n);
  }
  ActiveCount(ActiveCount&& other) noexcept : n_(std::exchange(other.n_, nullptr)) {}
  ActiveCount& operator=(ActiveCount&&) = delete;
  ~ActiveCount() {
    if (n_ != nullptr) n_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  explicit ActiveCount(std::atomic<std::size_t>* taken) : n_(taken) {}
  std::atomic<std::size_t>* n_;
};

bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

// Closing while request bytes are still unread makes the kernel send a reset, which can destroy
// the answer before the client has read it (RFC 9112 section 9.6): stop sending, read and drop
// what the client still has in flight for a short while, then close.
asio::awaitable<void> LingeringClose(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  constexpr std::size_t kMaxDrain = 4 * 1024 * 1024;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(1));
    // Left unfilled: most peers send nothing more, and zeroing 16 KiB cost more than the rest.
    constexpr std::size_t kSinkBytes = 16384;
    const auto sink = std::make_unique_for_overwrite<char[]>(kSinkBytes);
    std::size_t drained = 0;
    while (drained < kMaxDrain) {
      auto result = co_await (socket.async_read_some(asio::buffer(sink.get(), kSinkBytes), kUseTuple) ||
                              timer.async_wait(kUseTuple));
      if (result.index() == 1) break;
      auto [rec, n] = std::get<0>(result);
      if (rec) break;
      drained += n;
    }
  }
  socket.close(ec);
}

// Refusals under way at once, each holding a descriptor of the reserve for up to a second.
constexpr std::size_t kMostRefusing = 256;

asio::awaitable<void> RefuseConnection(tcp::socket socket, std::atomic<std::size_t>& refusing) {
  std::string answer = ConnectionLimitAnswer();
  // A few hundred bytes always fit the socket's send buffer: the write never waits on the client.
  co_await asio::async_write(socket, asio::buffer(answer), kUseTuple);
  co_await LingeringClose(socket);
  refusing.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

// A connection's places under the caps, in the order they are taken.
struct Server::Held {
  // For a trusted balancer's connection: none, or that of the client it names (PROXY protocol).
  std::optional<ClientLimits::Slot> client;
  std::optional<ActiveCount> connection;  // among the connections served at once
  std::optional<net::DescriptorGate::Permit> descriptor;
};

namespace {

std::size_t PerClientCap(const ServerLimits& limits) {
  if (limits.descriptors == nullptr) return limits.max_conns_per_client;
  return std::min(limits.max_conns_per_client, std::max<std::size_t>(limits.descriptors->MostPerKind() / 2, 1));
}

}  // namespace

Server::Server(ServerLimits limits) : limits_(limits), clients_(PerClientCap(limits)), acceptor_(io_) {}

// Connection coroutines still suspended on io_ are destroyed with it, before the chain and the
// router they point into (see the member order).
Server::~Server() { Stop(); }

void Server::Use(Handler stage) {
  chain_.push_back(std::move(stage));
  stage_count_ = chain_.size();
}

void Server::Add(std::string_view method, std::string path, Handler handler) {
  router_.Add(method, std::move(path), std::move(handler));
}

base::Result<std::uint16_t> Server::Listen(std::uint16_t port) { return Listen(asio::ip::address_v4::any(), port); }

base::Result<std::uint16_t> Server::Listen(const asio::ip::address_v4& address, std::uint16_t port) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(address, port);
  // Worded as the system call that failed, so the operator sees at once which step it was.
  auto failed = [&](const char* step) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    std::string reason = ec.message();
    if (!reason.empty()) reason[0] = base::ToLowerAscii(reason[0]);
    return base::Error("listen tcp " + address.to_string() + ":" + std::to_string(port) + ": " + step + ": " + reason);
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return failed("socket");
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed("setsockopt");
  // Accepted sockets inherit it (Linux), which saves a system call per connection. Each answer
  // goes out in one write, but a go-ahead followed by its answer must not wait for an ACK.
  acceptor_.set_option(tcp::no_delay(true), ec);
  if (ec) return failed("setsockopt");
  acceptor_.bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  std::uint16_t bound = acceptor_.local_endpoint(ec).port();
  chain_.resize(stage_count_);
  chain_.push_back([this](Context& c) { return router_.Dispatch(c); });
  asio::co_spawn(io_, AcceptLoop(io_, acceptor_), asio::detached);
  return bound;
}

void Server::Run(unsigned threads) {
  std::vector<std::thread> pool;
  {
    std::lock_guard lock(workers_mutex_);
    // The same listening socket for every thread: whichever accept comes first takes a
    // connection. A thread that cannot be set up (out of descriptors) is done without.
    for (unsigned i = 1; i < threads && !stopped_ && accepting_ && acceptor_.is_open(); ++i) {
      const int fd = ::dup(acceptor_.native_handle());
      if (fd < 0) break;
      std::unique_ptr<Worker> worker;
      boost::system::error_code ec;
      try {
        worker = std::make_unique<Worker>();
        worker->acceptor.assign(tcp::v4(), fd, ec);
      } catch (const std::exception&) {
        ec = asio::error::no_descriptors;
      }
      if (ec) {
        ::close(fd);
        break;
      }
      asio::co_spawn(worker->io, AcceptLoop(worker->io, worker->acceptor), asio::detached);
      workers_.push_back(std::move(worker));
    }
    // Started only now: StopAccepting() and Stop() see every worker or none of them.
    for (const auto& worker : workers_) {
      pool.emplace_back([w = worker.get()] {
        exec::SoleRunner alone(w->io);
        w->io.run();
      });
    }
  }
  {
    exec::SoleRunner alone(io_);
    io_.run();
  }
  for (std::thread& t : pool) t.join();
}

void Server::StopAccepting() {
  std::lock_guard lock(workers_mutex_);
  accepting_ = false;
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  for (const auto& worker : workers_) {
    asio::post(worker->io, [w = worker.get()] {
      boost::system::error_code ignored;
      w->acceptor.close(ignored);
    });
  }
}

void Server::Stop() {
  StopAccepting();
  std::lock_guard lock(workers_mutex_);
  stopped_ = true;
  io_.stop();
  for (const auto& worker : workers_) worker->io.stop();
}

asio::awaitable<void> Server::AcceptLoop(asio::io_context& io, tcp::acceptor& acceptor) {
  asio::steady_timer backoff(io);
  for (;;) {
    // The peer's address comes with the accept itself, not from a getpeername after it.
    tcp::endpoint endpoint;
    auto [ec, socket] = co_await acceptor.async_accept(endpoint, kUseTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (OutOfDescriptors(ec)) {
        accept_failures_.fetch_add(1, std::memory_order_relaxed);
        // Retrying at once would spin on the same failure until a descriptor comes free.
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(kUseTuple);
      }
      continue;
    }
    std::string peer = endpoint.address().to_string();
    std::optional<ClientLimits::Slot> client;
    // A trusted balancer carries many clients on its connections: the cap is theirs, not its.
    if (!client_policy_.trusted.Contains(endpoint.address())) {
      client = clients_.TryAcquire(peer);
      // One address holding its whole share gets nothing more, not even an answer: answering
      // would cost the descriptors and time its flood is after.
      if (!client) continue;
    }
    std::optional<ActiveCount> connection = ActiveCount::TryTake(active_, limits_.max_connections);
    if (!connection) {
      Refuse(io, std::move(socket));
      continue;
    }
    std::optional<net::DescriptorGate::Permit> descriptor;
    if (limits_.descriptors != nullptr) {
      descriptor = limits_.descriptors->TryAcquireAccepted();
      if (!descriptor) {
        Refuse(io, std::move(socket));
        continue;
      }
    }
    Serve(io, std::move(socket), std::move(peer),
          Held{std::move(client), std::move(connection), std::move(descriptor)});
  }
}

void Server::Refuse(asio::io_context& io, tcp::socket socket) {
  if (refusing_.fetch_add(1, std::memory_order_relaxed) >= kMostRefusing) {
    refusing_.fetch_sub(1, std::memory_order_relaxed);
    return;  // the socket closes here
  }
  asio::co_spawn(io, RefuseConnection(std::move(socket), refusing_), asio::detached);
}

asio::awaitable<base::Status> Server::RunChain(Context& c) {
  // Stages are meant to turn faults into errors; this keeps a fault that escapes them (or a chain
  // built without the guard) from taking the process down.
  std::string fault;
  try {
    co_return co_await c.Run();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  co_return base::Error(std::move(fault));
}

// One accepted connection: its socket and the buffers its requests are read into and answered from.
// What only a request in progress needs lives in `request`, so that a connection waiting for its
// next request holds little more than its socket.
struct Server::Connection {
  Connection(asio::io_context& context, tcp::socket s, std::string peer_address, const ServerLimits& l, Held held)
      : io(context), socket(std::move(s)), peer(std::move(peer_address)), limits(l), places(std::move(held)) {
    boost::system::error_code ec;
    // The sync reads and writes below return would_block instead of blocking, so that an await
    // (and its deadline) is only paid for when the socket is not ready.
    socket.non_blocking(true, ec);
  }

  struct InProgress {
    http::RequestParser parser;
    // When the request must be whole. The timer is made only for a read or write that has to
    // wait: most requests arrive whole and their answers fit the socket at once.
    std::chrono::steady_clock::time_point due{};
    std::optional<asio::steady_timer> timer;
  };

  InProgress& Request() {
    if (!request) request = std::make_unique<InProgress>();
    return *request;
  }

  asio::steady_timer& Timer() {
    InProgress& r = Request();
    if (!r.timer) r.timer.emplace(socket.get_executor());
    return *r.timer;
  }

  // What a request in progress needs, between requests. Each serving thread keeps a few for its
  // next requests: a keep-alive request then allocates no buffers or parser of its own, and an
  // idle connection still holds none.
  struct Spare {
    std::unique_ptr<InProgress> request;
    std::string buf;
    std::string out;
  };
  static constexpr std::size_t kSparesPerThread = 16;
  static std::vector<Spare>& ThreadSpares() {
    thread_local std::vector<Spare> spares;
    return spares;
  }

  // Gives back what only a request in progress needs, before the wait for the next one.
  void Idle() {
    begin = 0;
    end = 0;
    GiveBack();
  }

  ~Connection() { GiveBack(); }

  // Hands the buffers and parser of the last request to this thread's spares, or frees them.
  void GiveBack() {
    if (request) {  // a connection that has not served a request yet has nothing worth keeping
      request->timer.reset();  // it belongs to this connection's context
      std::vector<Spare>& spares = ThreadSpares();
      // A large body's buffers are not worth keeping for the requests after it.
      if (spares.size() < kSparesPerThread && buf.capacity() <= kBodyReadBuffer && out.capacity() <= kBodyReadBuffer) {
        spares.push_back(Spare{std::move(request), std::move(buf), std::move(out)});
      }
    }
    request.reset();
    std::string().swap(buf);
    std::string().swap(out);
  }

  // Takes this thread's spare buffers and parser, if it has any, for the request that just began.
  void Resume() {
    std::vector<Spare>& spares = ThreadSpares();
    if (spares.empty()) return;
    Spare& spare = spares.back();
    request = std::move(spare.request);
    buf = std::move(spare.buf);
    out = std::move(spare.out);
    spares.pop_back();
  }

  // True when the socket holds no unread byte (or the peer is gone); one byte read otherwise. A
  // last read that did not fill its space already said so, without a further system call.
  bool NothingWaiting() {
    if (drained) return true;
    std::array<char, 1> probe{};
    boost::system::error_code ec;
    socket.read_some(asio::buffer(probe), ec);
    return static_cast<bool>(ec);
  }

  // Reads until the parser holds the next whole request: true then. False when the connection is
  // over: the peer went away, or the request could not be read and has had its error answer.
  asio::awaitable<bool> ReadRequest();

  // Writes the server's own plain-text answer to a request it cannot serve, then closes.
  asio::awaitable<void> CloseWith(int status, std::string_view body);

  // Writes all of `bytes` within the write deadline; false when the connection is over (the peer
  // went away, or did not take the bytes in time: the socket is then closed).
  asio::awaitable<bool> Write(std::string_view bytes);

  asio::io_context& io;  // the context the socket belongs to, which serves the connection
  tcp::socket socket;
  std::string peer;
  const ServerLimits& limits;
  // Declared after the socket: places (the count of connections among them) are given back before
  // the socket closes, so a client that sees the close and connects again is not refused for a
  // connection already gone.
  Held places;
  bool client_known = false;
  std::string client;  // the peer, or the client its PROXY header named
  std::string buf;
  std::size_t begin = 0;  // first unread byte of the current request
  std::size_t end = 0;    // end of the bytes received
  bool drained = false;   // the last read took fewer bytes than it had room for
  std::string out;
  std::unique_ptr<InProgress> request;
  // An idle connection's read lands here: a read (unlike a readiness wait) needs no change of the
  // socket's event registration. Most request heads fit, credentials and a small body included;
  // a larger one costs one more read.
  std::array<char, 256> first{};
};

asio::awaitable<bool> Server::Connection::ReadRequest() {
  using namespace asio::experimental::awaitable_operators;
  InProgress& state = Request();
  http::RequestParser& parser = state.parser;
  parser.Reset();
  bool continue_sent = false;
  // Entered with a byte of this request buffered: its deadline runs from here.
  state.due = std::chrono::steady_clock::now() + limits.request_deadline;
  for (;;) {
    const http::RequestParser::Outcome outcome = parser.Parse(std::string_view(buf).substr(begin, end - begin));
    if (outcome == http::RequestParser::Outcome::kError) {
      co_await CloseWith(parser.error_status(), parser.error_text());
      co_return false;
    }
    if (outcome != http::RequestParser::Outcome::kNeedMore) co_return true;
    // Chunk framing and body bytes already taken are dropped at once, so that a request costs its
    // body and little more, however it is framed.
    begin += parser.Release();
    if (!continue_sent && parser.head_complete() && parser.head().version_minor >= 1) {
      continue_sent = true;
      // RFC 9110 section 10.1.1: a client that waits for the go-ahead would otherwise stall.
      if (base::EqualsIgnoreCase(parser.head().Get("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await Write(kContinue)) co_return false;
      }
    }
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    boost::system::error_code rec;
    if (buf.size() - end < kMinReadSpace) buf.resize(std::max(buf.size() * 2, end + kInitialBuffer));
    // A body is read in large pieces; what the parser has taken is dropped after each.
    if (parser.head_complete() && buf.size() < kBodyReadBuffer) buf.resize(kBodyReadBuffer);
    auto space = asio::buffer(buf.data() + end, buf.size() - end);
    std::size_t n = socket.read_some(space, rec);
    if (rec == asio::error::would_block) {
      asio::steady_timer& deadline = Timer();
      // Set again before each wait: a go-ahead written meanwhile set it to its own.
      deadline.expires_at(state.due);
      auto result = co_await (socket.async_read_some(space, kUseTuple) || deadline.async_wait(kUseTuple));
      if (result.index() == 1) {
        co_await CloseWith(408, "Request Timeout");
        co_return false;
      }
      std::tie(rec, n) = std::get<0>(result);
    }
    if (rec) {
      if (rec != asio::error::eof) {
        co_await CloseWith(502, "Bad Gateway");
      } else if (parser.FailAtEof(std::string_view(buf).substr(begin, end - begin))) {
        co_await CloseWith(parser.error_status(), parser.error_text());
      }
      co_return false;
    }
    end += n;
    drained = n < space.size();
  }
}

asio::awaitable<bool> Server::Connection::Write(std::string_view bytes) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  const std::size_t n = asio::write(socket, asio::buffer(bytes), ec);
  if (!ec) co_return true;
  if (ec != asio::error::would_block) co_return false;
  asio::steady_timer& deadline = Timer();
  deadline.expires_after(limits.write_deadline);
  auto result = co_await (asio::async_write(socket, asio::buffer(bytes.substr(n)), kUseTuple) ||
                          deadline.async_wait(kUseTuple));
  if (result.index() == 1) {
    // A client that does not read its answer gets no more of it, nor of the connection.
    socket.close(ec);
    co_return false;
  }
  co_return !std::get<0>(std::get<0>(result));
}

asio::awaitable<void> Server::Connection::CloseWith(int status, std::string_view body) {
  Answer a;
  a.status = status;
  a.content_type = kDefaultContentType;
  a.body = body;
  a.close = true;
  out.clear();
  AppendAnswer(out, a);
  if (co_await Write(out)) co_await LingeringClose(socket);
}

asio::awaitable<bool> Server::Respond(Connection& conn) {
  http::RequestParser& parser = conn.Request().parser;
  http::RequestHead& head = parser.head();
  const bool close = head.WantsClose();
  conn.begin += parser.consumed();

  // A multipart form is read as such before anything else sees it (RFC 7578); only its framing
  // is checked, the bytes go on unchanged.
  if (head.Get("Content-Encoding").empty()) {
    if (auto boundary = http::MultipartBoundary(head.Get("Content-Type"))) {
      if (auto failure = http::ValidateMultipartForm(parser.body(), *boundary)) {
        co_await conn.CloseWith(400, *failure);
        co_return false;
      }
    }
  }

  std::string& out = conn.out;
  out.clear();
  if (!IsAcceptedMethod(head.method)) {
    Answer a;
    a.status = 400;
    a.body = "Invalid http method";
    a.close = close;
    AppendAnswer(out, a);
  } else {
    Request request;
    request.method = std::move(head.method);
    request.path = std::move(head.path);
    request.query = std::move(head.query);
    request.headers = std::move(head.fields);
    request.body = std::move(parser.body());
    request.peer_address =
        client_policy_.proxy_protocol ? conn.client : ForwardedClient(conn.peer, request.headers, client_policy_.trusted);
    const bool is_head = request.method == "HEAD";
    Context context(std::move(request), chain_);
    base::Status status = co_await RunChain(context);
    Answer a;
    if (status.ok()) {
      a.status = context.Status();
      a.content_type = context.ContentType();
      a.body = context.ResponseBody();
      a.headers = context.ResponseHeaders();
    } else {
      a = ErrorAnswer(status.error(), context.ResponseHeaders());
    }
    a.close = close;
    a.omit_body = is_head;
    AppendAnswer(out, a);
  }
  if (!co_await conn.Write(out)) co_return false;
  if (close) {
    // The client asked for the close with its whole request read, so it has nothing more to say:
    // unless bytes are already waiting (a pipelined request), the socket closes at once instead of
    // lingering for its FIN. Anything it sends later is its own loss, as with any server.
    if (conn.begin == conn.end && conn.NothingWaiting()) {
      boost::system::error_code ignored;
      conn.socket.close(ignored);
    } else {
      co_await LingeringClose(conn.socket);
    }
    co_return false;
  }
  co_return true;
}

void Server::Serve(asio::io_context& io, tcp::socket socket, std::string peer, Held held) {
  auto conn =
      std::make_unique<Connection>(io, std::move(socket), std::move(peer), limits_, std::move(held));
  // Only a PROXY header, read before any request, needs a conversation before the first wait.
  if (client_policy_.proxy_protocol && !client_policy_.trusted.empty()) {
    asio::io_context& context = conn->io;
    asio::co_spawn(context, Converse(std::move(conn), {}), asio::detached);
    return;
  }
  conn->client = conn->peer;
  conn->client_known = true;
  AwaitNextRequest(std::move(conn));
}

asio::awaitable<void> Server::Converse(std::unique_ptr<Connection> conn, boost::system::error_code woken) {
  if (woken) {
    // The peer closed between requests: nothing to answer.
    if (woken != asio::error::eof) co_await conn->CloseWith(502, "Bad Gateway");
    co_return;
  }
  if (!conn->client_known) {
    auto client =
        co_await ConnectionClient(conn->socket, conn->peer, client_policy_, conn->buf, conn->begin, conn->end);
    if (!client) co_return;
    conn->client = std::move(*client);
    conn->client_known = true;
    // A balancer's connection that names its client holds that client's place under the cap, as
    // a direct connection from the client would; past the cap it is closed unanswered, the same.
    if (!conn->places.client && client_policy_.proxy_protocol) {
      conn->places.client = clients_.TryAcquire(conn->client);
      if (!conn->places.client) co_return;
    }
  }
  while (conn->begin != conn->end) {
    if (!co_await conn->ReadRequest()) co_return;
    ActiveCount answering(in_flight_);
    if (!co_await Respond(*conn)) co_return;
  }
  AwaitNextRequest(std::move(conn));
}

void Server::AwaitNextRequest(std::unique_ptr<Connection> conn) {
  // Nothing of a next request buffered, and an idle keep-alive connection may wait for ever: it
  // gives back its buffers and its coroutine, and waits as a plain read that holds the connection
  // and little else. The first bytes of the next request start a conversation anew.
  conn->Idle();
  tcp::socket& socket = conn->socket;
  auto first = asio::buffer(conn->first);
  socket.async_read_some(first, [this, conn = std::move(conn)](boost::system::error_code ec, std::size_t n) mutable {
    if (!ec) {
      conn->Resume();
      conn->buf.assign(conn->first.data(), n);
      conn->end = n;
      conn->drained = n < conn->first.size();
    } else if (ec == asio::error::eof) {
      return;  // closes the connection
    }
    asio::io_context& io = conn->io;
    asio::co_spawn(io, Converse(std::move(conn), ec), asio::detached);
  });
}

}  // namespace hostprobe::server
