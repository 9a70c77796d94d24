#include "server/connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/ascii.h"
#include "server/answer.h"
#include "server/body_intake.h"
#include "server/deadline_io.h"
#include "server/dispatch.h"
#include "server/lingering_close.h"
#include "server/proxy_header.h"
#include "server/spare_buffers.h"
#include "server/texts.h"
#include "server/tls_session.h"

namespace hostprobe::server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Most request heads fit; larger ones grow the buffer by doubling.
constexpr std::size_t kInitialBuffer = 2048;
constexpr std::size_t kMinReadSpace = 512;

// One accepted connection: its socket, its places under the caps, and what its request in progress
// needs (given back to the thread's spares while it is idle, so that a connection waiting for its
// next request holds little more than its socket).
struct Connection final : IdleHook {
  Connection(asio::io_context& context, tcp::socket s, std::string peer_address, Places held, ServerState& st,
             IdleConnections& lists)
      : io(context),
        socket(std::move(s)),
        peer(std::move(peer_address)),
        shared(st),
        places(std::move(held)),
        idle(lists),
        accepted(std::chrono::steady_clock::now()),
        intake(st) {
    boost::system::error_code ec;
    // The sync reads and writes return would_block instead of blocking, so that an await (and
    // its deadline) is only paid for when the socket is not ready (see deadline_io.h).
    socket.non_blocking(true, ec);
  }
  ~Connection() { GiveBack(buffers); }

  // Closed to make room or for a drain, or silent too long: its places go back now, its socket
  // closes, and the read it waits on completes aborted, to be dropped unanswered.
  void Shed() override {
    shed = true;
    places.Release();
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  // Reads the PROXY header when one is due and takes the place of the client it names; false
  // when the connection is over.
  asio::awaitable<bool> LearnClient();
  // Reads until the parser holds the next whole request: true then. False when the connection is
  // over: the peer went away, or the request could not be read and has had its error answer.
  asio::awaitable<bool> ReadRequest();
  // Answers the request just read; false when the connection is over after it.
  asio::awaitable<bool> Respond();
  // Writes the server's own plain-text answer to a request it cannot serve, then closes.
  asio::awaitable<void> CloseWith(int status, std::string_view body);
  // The head is complete: settles what the body may hold; false when the connection is over.
  asio::awaitable<bool> AdmitBody();
  // Writes all of `bytes` within the write deadline; false when the connection is over.
  asio::awaitable<bool> Write(std::string_view bytes) {
    if (tls) return WriteWithin(socket, *tls, bytes, shared.limits.write_deadline, State().timer);
    return WriteWithin(socket, bytes, shared.limits.write_deadline, State().timer);
  }
  // Reads what is there into `space`, waiting until `due` when nothing is.
  asio::awaitable<ReadOutcome> ReadSome(asio::mutable_buffer space, std::chrono::steady_clock::time_point due) {
    if (tls) return ReadSomeBy(socket, *tls, space, due, State().timer);
    return ReadSomeBy(socket, space, due, State().timer);
  }
  // Runs the TLS handshake, after the PROXY header if one came, by the handshake deadline; false
  // when the connection is over (a plain HTTP request among them: see docs/tls.md).
  asio::awaitable<bool> StartTls();
  // The answer is out: says close_notify over TLS, then closes as lingering_close.h does.
  asio::awaitable<void> Linger() {
    // A body read so far is of no more use once the answer is out: its memory and its place in the
    // body budget go back now, not after the linger's second.
    if (buffers.state) std::string().swap(buffers.state->parser.body());
    intake.Finish();
    if (tls) tls->Close();
    return LingeringClose(socket);
  }

  RequestState& State() {
    if (!buffers.state) buffers.state = std::make_unique<RequestState>();
    return *buffers.state;
  }
  std::string_view Unread() const { return std::string_view(buffers.in).substr(begin, end - begin); }
  // Room for the next read, after the bytes already taken are dropped. A body is read in large
  // pieces.
  asio::mutable_buffer ReadSpace(bool for_body);
  // True when the socket holds no unread byte (or the peer is gone); one byte read otherwise. A
  // last read that did not fill its space already said so, without a further system call.
  bool NothingWaiting();
  // Gives back what only a request in progress needs, before the wait for the next one.
  void Idle() {
    begin = 0;
    end = 0;
    GiveBack(buffers);
  }
  // The first `n` bytes of the next request arrived in `first`: takes the thread's spare
  // buffers, if any, and starts the request with them.
  void Wake(std::size_t n) { Wake(first.data(), n); }
  void Wake(const char* data, std::size_t n) {
    TakeSpare(buffers);
    buffers.in.assign(data, n);
    end = n;
    drained = n < first.size();
    sent_request_byte = true;
  }

  asio::io_context& io;  // the context the socket belongs to, which serves the connection
  tcp::socket socket;
  std::string peer;
  ServerState& shared;
  Places places;          // after the socket: given back before it closes
  IdleConnections& idle;  // the lists of the connection's thread
  const std::chrono::steady_clock::time_point accepted;
  bool sent_request_byte = false;  // false until the first byte of a request (after any PROXY header)
  bool shed = false;               // closed from the idle lists
  bool client_known = false;
  std::string client;  // the peer, or the client its PROXY header named
  RequestBuffers buffers;
  std::shared_ptr<const TlsContext> tls_context;  // until the handshake begins: the pair taken at accept
  std::unique_ptr<TlsSession> tls;                // TLS listeners only: the session over `socket`
  BodyIntake intake;      // the current request's body: kept or dropped, and its budget
  std::size_t begin = 0;  // first unread byte of the current request in buffers.in
  std::size_t end = 0;    // end of the bytes received
  bool drained = false;   // the last read took fewer bytes than it had room for
  // An idle connection's read lands here: a read (unlike a readiness wait) needs no change of the
  // socket's event registration. Most request heads fit, credentials and a small body included;
  // a larger one costs one more read.
  std::array<char, 256> first{};
  // An idle TLS connection reads its raw bytes into `first`, and the session makes them plain here.
  std::array<char, 256> clear{};
};

void AwaitNextRequest(std::unique_ptr<Connection> conn);
asio::awaitable<void> Converse(std::unique_ptr<Connection> conn, boost::system::error_code woken);

void ReadTlsBytes(std::unique_ptr<Connection> conn);

// An idle TLS connection, on its idle list, waits as a plain one does: a read of the socket into
// `first` (tried at once, then waiting on the registration the socket already has), whose bytes
// the session then reads before the socket. Rarely, the session must first write.
void WaitTlsBytes(std::unique_ptr<Connection> conn, TlsSession::Want want) {
  tcp::socket& socket = conn->socket;
  if (want == TlsSession::Want::kWrite) {
    socket.async_wait(tcp::socket::wait_write, [conn = std::move(conn)](boost::system::error_code ec) mutable {
      // Shed: closed already, with its places given back. An error: nothing to answer.
      if (conn->shed || ec) return;
      ReadTlsBytes(std::move(conn));
    });
    return;
  }
  const auto first = asio::buffer(conn->first);
  socket.async_read_some(first, [conn = std::move(conn)](boost::system::error_code ec, std::size_t n) mutable {
    // Shed, the peer's end or an error: nothing to answer.
    if (conn->shed || ec) return;
    conn->tls->Feed(conn->first.data(), n);
    ReadTlsBytes(std::move(conn));
  });
}

// Reads what the session holds or the socket has; the first plain bytes of the next request start
// a conversation, and a record not yet whole waits for the rest. A read that wants more has taken
// every byte fed to the session (it reads them all in one go), so `first` is free again.
void ReadTlsBytes(std::unique_ptr<Connection> conn) {
  const TlsSession::Step step = conn->tls->Read(conn->clear.data(), conn->clear.size());
  if (step.want == TlsSession::Want::kRead || step.want == TlsSession::Want::kWrite) {
    WaitTlsBytes(std::move(conn), step.want);
    return;
  }
  conn->Unlink();
  // The peer ended the session, or broke it: nothing to answer.
  if (step.want != TlsSession::Want::kNothing) return;
  conn->Wake(conn->clear.data(), step.bytes);
  asio::io_context& io = conn->io;
  asio::co_spawn(io, Converse(std::move(conn), {}), asio::detached);
}

// A TLS connection's start: its PROXY header (when due), its handshake, then the wait for its
// first request.
asio::awaitable<void> OpenTls(std::unique_ptr<Connection> conn) {
  // co_await stays out of conditions: g++ 12 mis-sequences it there.
  const bool known = co_await conn->LearnClient();
  if (!known) co_return;
  const bool started = co_await conn->StartTls();
  if (!started) co_return;
  AwaitNextRequest(std::move(conn));
}

// Reads and answers requests while bytes of one are buffered; `woken` is how the idle wait before
// it ended (an error ends the connection).
asio::awaitable<void> Converse(std::unique_ptr<Connection> conn, boost::system::error_code woken) {
  if (woken) {
    // The peer closed between requests: nothing to answer.
    if (woken != asio::error::eof) co_await conn->CloseWith(502, texts::kBadGateway);
    co_return;
  }
  if (!conn->client_known && !co_await conn->LearnClient()) co_return;
  while (conn->begin != conn->end) {
    if (!co_await conn->ReadRequest()) co_return;
    ActiveCount answering(conn->shared.in_flight);
    if (!co_await conn->Respond()) co_return;
  }
  AwaitNextRequest(std::move(conn));
}

// Nothing of a next request buffered, and an idle keep-alive connection may wait for ever: it
// gives back its buffers and its coroutine, and waits as a plain read that holds the connection
// and little else. The first bytes of the next request start a conversation anew.
void AwaitNextRequest(std::unique_ptr<Connection> conn) {
  // A drain closes idle connections; one that goes idle after it began closes the same way.
  if (conn->shared.draining.load()) return;
  conn->Idle();
  // A silent connection is on the clock from its accept; a keep-alive one waits for ever, in the
  // order it began to wait, unless the server needs its slot.
  if (conn->sent_request_byte) {
    conn->idle.Add(*conn, IdleConnections::kKeepAlive, std::chrono::steady_clock::now());
  } else {
    conn->idle.Add(*conn, IdleConnections::kSilent, conn->accepted);
  }
  if (conn->tls) {
    // Bytes the session read ahead are not the socket's to announce.
    if (conn->tls->HasPending()) {
      ReadTlsBytes(std::move(conn));
    } else {
      WaitTlsBytes(std::move(conn), TlsSession::Want::kRead);
    }
    return;
  }
  tcp::socket& socket = conn->socket;
  auto first = asio::buffer(conn->first);
  socket.async_read_some(first, [conn = std::move(conn)](boost::system::error_code ec, std::size_t n) mutable {
    // Shed: closed already, with its places given back; nothing is answered, and bytes that came
    // at the same moment go unread.
    if (conn->shed) return;
    conn->Unlink();
    if (!ec) {
      conn->Wake(n);
    } else if (ec == asio::error::eof) {
      return;  // closes the connection
    }
    asio::io_context& io = conn->io;
    asio::co_spawn(io, Converse(std::move(conn), ec), asio::detached);
  });
}

asio::awaitable<bool> Connection::LearnClient() {
  auto named = co_await ConnectionClient(socket, peer, shared.client_policy, buffers.in, begin, end,
                                         accepted + shared.limits.proxy_header_deadline);
  if (!named) co_return false;
  client = std::move(*named);
  client_known = true;
  places.unnamed.reset();
  sent_request_byte = begin != end;
  // A balancer's connection that names its client holds that client's place under the cap, as a
  // direct connection from the client would; past the cap it is closed unanswered, the same.
  if (!places.client && shared.client_policy.proxy_protocol) {
    places.client = shared.clients.TryAcquire(client);
    if (!places.client) co_return false;
    // As at accept for a direct client: when crowded, a client holding its share gets no more.
    if (shared.Crowded() && shared.clients.Open(client) > kCrowdedShare) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Connection::StartTls() {
  tls = std::make_unique<TlsSession>(*tls_context, socket.native_handle(), Unread());
  tls_context.reset();
  // What came after a PROXY header was the handshake's, not a request's.
  begin = 0;
  end = 0;
  sent_request_byte = false;
  if (!tls->ok()) co_return false;
  std::optional<asio::steady_timer> timer;
  const bool done = co_await HandshakeBy(socket, *tls, accepted + shared.limits.tls_handshake_deadline, timer);
  co_return done;
}

asio::awaitable<bool> Connection::ReadRequest() {
  RequestState& state = State();
  http::RequestParser& parser = state.parser;
  parser.Reset();
  bool continue_sent = false;
  // Entered with a byte of this request buffered: its deadline runs from here.
  state.due = std::chrono::steady_clock::now() + shared.limits.request_deadline;
  for (;;) {
    const http::RequestParser::Outcome outcome = parser.Parse(Unread());
    if (outcome == http::RequestParser::Outcome::kError) {
      co_await CloseWith(parser.error_status(), parser.error_text());
      co_return false;
    }
    if (parser.head_complete() && !co_await AdmitBody()) co_return false;
    if (outcome != http::RequestParser::Outcome::kNeedMore) co_return true;
    // Chunk framing and body bytes already taken are dropped at once, so that a request costs its
    // body and little more, however it is framed.
    begin += parser.Release();
    if (!continue_sent && parser.head_complete() && parser.head().version_minor >= 1) {
      continue_sent = true;
      // RFC 9110 section 10.1.1: a client that waits for the go-ahead would otherwise stall.
      if (base::EqualsIgnoreCase(parser.head().Get("Expect"), "100-continue")) {
        if (!co_await Write(texts::kContinue)) co_return false;
      }
    }
    const asio::mutable_buffer space = ReadSpace(parser.head_complete());
    const ReadOutcome read = co_await ReadSome(space, state.due);
    if (read.late) {
      co_await CloseWith(408, texts::kRequestTimeout);
      co_return false;
    }
    if (read.ec) {
      if (read.ec != asio::error::eof) {
        co_await CloseWith(502, texts::kBadGateway);
      } else if (parser.FailAtEof(Unread())) {
        co_await CloseWith(parser.error_status(), parser.error_text());
      }
      co_return false;
    }
    end += read.bytes;
    drained = read.bytes < space.size();
  }
}

asio::awaitable<bool> Connection::Respond() {
  http::RequestParser& parser = State().parser;
  // A drain ends each connection with the answer to the request it has begun (AnswerRequest).
  bool close = parser.head().WantsClose();
  begin += parser.consumed();
  // A multipart form is read as such before anything else sees it (RFC 7578).
  if (const auto failure = MultipartFailure(parser.head(), parser.body())) {
    co_await CloseWith(400, *failure);
    co_return false;
  }
  buffers.out.clear();
  close = co_await AnswerRequest(parser, peer, client, close, shared, buffers.out, intake.TakeNote());
  intake.Finish();  // the body went with the request's context
  if (!co_await Write(buffers.out)) co_return false;
  if (!close) co_return true;
  // The client asked for the close with its whole request read, so it has nothing more to say:
  // unless bytes are already waiting (a pipelined request), the socket closes at once instead of
  // lingering for its FIN. Anything it sends later is its own loss, as with any server.
  if (begin == end && NothingWaiting()) {
    if (tls) tls->Close();
    boost::system::error_code ignored;
    socket.close(ignored);
  } else {
    co_await Linger();
  }
  co_return false;
}

asio::awaitable<bool> Connection::AdmitBody() {
  http::RequestParser& parser = State().parser;
  // co_await stays out of && and ||: g++ 12 mis-sequences it there.
  bool admitted = true;
  if (!intake.started()) admitted = co_await intake.AtHead(parser, peer, client);
  if (admitted && intake.Track(parser)) co_return true;
  buffers.out.clear();
  AppendBusyAnswer(buffers.out);
  if (co_await Write(buffers.out)) co_await Linger();
  co_return false;
}

asio::awaitable<void> Connection::CloseWith(int status, std::string_view body) {
  Answer a;
  a.status = status;
  a.content_type = texts::kDefaultContentType;
  a.body = body;
  a.close = true;
  buffers.out.clear();
  AppendAnswer(buffers.out, a);
  if (co_await Write(buffers.out)) co_await Linger();
}

asio::mutable_buffer Connection::ReadSpace(bool for_body) {
  std::string& in = buffers.in;
  if (begin > 0) {
    std::memmove(in.data(), in.data() + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  if (in.size() - end < kMinReadSpace) in.resize(std::max(in.size() * 2, end + kInitialBuffer));
  if (for_body && in.size() < kBodyReadBuffer) in.resize(kBodyReadBuffer);
  return asio::buffer(in.data() + end, in.size() - end);
}

bool Connection::NothingWaiting() {
  std::array<char, 1> probe{};
  // A read that filled less than its space says nothing of records the session holds already.
  if (tls) return tls->Read(probe.data(), probe.size()).want != TlsSession::Want::kNothing;
  if (drained) return true;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(probe), ec);
  return static_cast<bool>(ec);
}

}  // namespace

void ServeConnection(asio::io_context& io, tcp::socket socket, std::string peer, Places places, ServerState& state,
                     IdleConnections& idle) {
  auto conn = std::make_unique<Connection>(io, std::move(socket), std::move(peer), std::move(places), state, idle);
  if (state.tls) {
    conn->tls_context = state.tls->Current();
    asio::co_spawn(io, OpenTls(std::move(conn)), asio::detached);
    return;
  }
  // Only a PROXY header, read before any request, needs a conversation before the first wait.
  if (state.client_policy.proxy_protocol && !state.client_policy.trusted.empty()) {
    asio::co_spawn(io, Converse(std::move(conn), {}), asio::detached);
    return;
  }
  conn->client = conn->peer;
  conn->client_known = true;
  // A request already waiting at the accept is read at once: its connection is never taken for a
  // silent one (which the server may close to make room), and saves the wait for readiness.
  boost::system::error_code ec;
  const std::size_t n = conn->socket.read_some(asio::buffer(conn->first), ec);
  if (ec == asio::error::would_block) {
    AwaitNextRequest(std::move(conn));
    return;
  }
  if (ec == asio::error::eof) return;
  if (!ec) conn->Wake(n);
  asio::co_spawn(io, Converse(std::move(conn), ec), asio::detached);
}

}  // namespace hostprobe::server
