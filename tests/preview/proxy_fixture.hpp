#pragma once
// The real preview proxy on a port of its own, in front of one listener of
// the test's choosing: a fixture the proxy's tests build on.
#include <gtest/gtest.h>

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "preview/catalog.hpp"
#include "preview/discovery.hpp"
#include "preview/proxy.hpp"
#include "preview/service.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavik::preview {

// Waits for `s` to have something to read (or to be closed); false when
// nothing came within the bound, so a proxy that never answers fails the
// test instead of hanging it.
inline bool readable(boost::asio::ip::tcp::socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 30'000) == 1;
}

struct ProxyInFront : ::testing::Test {
  tavik::testing::TempDir data;
  tavik::testing::TempDir project_root;
  std::filesystem::path project = std::filesystem::canonical(project_root.path()) / "shop";
  tavik::testing::Runtime pool{1};
  std::shared_ptr<Catalog> catalog;
  std::shared_ptr<CancellationToken> stop = std::make_shared<CancellationToken>();
  std::optional<BoundProxy> bound;
  std::string host;  // the published service's, with the proxy's port
  boost::asio::io_context io;

  // Publishes `l`, a listener in the project's folder, and serves it
  // through a proxy that serves each connection with `connections`.
  void serve(Listener l, ServeConnection connections) {
    catalog = *Catalog::load(data / "previews.json", "dev-1", "Studio");
    l.cwd = project;
    l.started_at = process_started_at(l.pid).value_or(0);
    l.has_origin = true;
    ASSERT_TRUE(catalog->replace_local({{project, l}}));
    auto connector = std::make_shared<LocalConnector>(catalog, std::make_shared<async::WakeNotification>());
    auto made = bind_listeners(pool.executor(), catalog, connector, stop, stop, 0, std::move(connections));
    ASSERT_TRUE(made) << made.error().message();
    bound = std::move(*made);
    catalog->set_proxy_status(bound->port, std::nullopt);
    host = catalog->snapshot().services.at(0).hostname + ":" + std::to_string(bound->port);
  }
  void TearDown() override {
    stop->cancel();
    if (bound)
      for (auto& t : bound->tasks) t.wait_for(std::chrono::seconds(5));
  }

  boost::asio::ip::tcp::socket connect() {
    boost::asio::ip::tcp::socket s(io);
    s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), bound->port));
    return s;
  }
};

}  // namespace tavik::preview
