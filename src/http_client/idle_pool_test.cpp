#include "http_client/idle_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "http_client/connection.h"

namespace hostprobe::http_client {
namespace {

namespace asio = boost::asio;

// A connection of io's context; pooling never looks at the socket itself.
std::shared_ptr<Connection> On(asio::io_context& io) {
  return std::make_shared<Connection>(net::DescriptorGate::Permit(), asio::ip::tcp::socket(io));
}

TEST(IdlePool, TakesTheLastPutOfTheKeyAndContext) {
  asio::io_context io;
  asio::io_context other;
  IdlePool pool;
  const auto first = On(io);
  const auto second = On(io);
  const auto elsewhere = On(other);
  EXPECT_EQ(pool.Put("http://a:80", first), nullptr);
  EXPECT_EQ(pool.Put("http://a:80", elsewhere), nullptr);
  EXPECT_EQ(pool.Put("http://b:80", second), nullptr);
  EXPECT_EQ(pool.Size(), 3u);

  EXPECT_EQ(pool.Take("http://a:80", &io), first);
  EXPECT_EQ(pool.Take("http://a:80", &io), nullptr) << "the other one belongs to another context";
  EXPECT_EQ(pool.Take("https://a:80", &io), nullptr);
  EXPECT_EQ(pool.Take("http://a:80", &other), elsewhere);
  EXPECT_EQ(pool.Size(), 1u);
}

TEST(IdlePool, KeepsAtMostTwoPerKey) {
  asio::io_context io;
  IdlePool pool;
  const auto a = On(io);
  const auto b = On(io);
  const auto c = On(io);
  EXPECT_EQ(pool.Put("k", a), nullptr);
  EXPECT_EQ(pool.Put("k", b), nullptr);
  EXPECT_EQ(pool.Put("k", c), c) << "the surplus comes back for the caller to close";
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_EQ(pool.Take("k", &io), b);
  EXPECT_EQ(pool.Put("k", c), nullptr);
}

TEST(IdlePool, TakeAllByContextOrEverything) {
  asio::io_context io;
  asio::io_context other;
  IdlePool pool;
  ASSERT_EQ(pool.Put("k", On(io)), nullptr);
  ASSERT_EQ(pool.Put("k", On(other)), nullptr);
  ASSERT_EQ(pool.Put("j", On(io)), nullptr);
  const auto of_io = pool.TakeAll(&io);
  EXPECT_EQ(of_io.size(), 2u);
  for (const auto& conn : of_io) EXPECT_EQ(conn->context, &io);
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_EQ(pool.TakeAll(nullptr).size(), 1u);
  EXPECT_EQ(pool.Size(), 0u);
}

// A socket outliving its context's services would be closed through services already gone.
TEST(IdlePool, ConnectionsLeaveWithTheirContext) {
  auto pool = std::make_shared<IdlePool>();
  asio::io_context stays;
  const auto kept = On(stays);
  ASSERT_EQ(pool->Put("k", kept), nullptr);
  CloseWithContext(pool, stays);
  std::weak_ptr<Connection> gone;
  {
    asio::io_context ends;
    auto conn = On(ends);
    gone = conn;
    ASSERT_EQ(pool->Put("k", std::move(conn)), nullptr);
    CloseWithContext(pool, ends);
    CloseWithContext(pool, ends);
  }
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(pool->Size(), 1u);
  EXPECT_EQ(pool->Take("k", &stays), kept);
}

}  // namespace
}  // namespace hostprobe::http_client
