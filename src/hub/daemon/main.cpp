// SPDX-License-Identifier: MIT
// korlin-hub: shares the adapters' channels with any number of clients over
// the socketcand protocol. The fan-out owns the adapters; the network loop
// runs on the main thread until SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

#include "hub/daemon/log.h"
#include "hub/daemon/options.h"
#include "hub/fanout/fanout.h"
#include "hub/socketcand/beacon.h"
#include "hub/socketcand/server.h"
#include "korlin_version.h"
#include "hub/web/server.h"

namespace korlin::hub {
namespace {

// The address a beacon names: the listening one, or, for a wildcard, the
// one this machine uses toward the beacon's target.
std::string AdvertisedUrl(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& local,
                          const boost::asio::ip::udp::endpoint& target) {
  boost::asio::ip::address address = local.address();
  if (address.is_unspecified()) {
    boost::system::error_code ec;
    boost::asio::ip::udp::socket probe(io, target.protocol());
    probe.set_option(boost::asio::socket_base::broadcast(true), ec);
    probe.connect(target, ec);
    if (!ec) address = probe.local_endpoint(ec).address();
  }
  return "can://" + net::EndpointText({address, local.port()});
}

int Run(const HubOptions& options) {
  FanOutSettings fanoutSettings = options.fanout;
  fanoutSettings.log = LogLine;
  FanOut fanout(fanoutSettings);

  boost::asio::io_context io(1);
  socketcand::SessionSettings sessionSettings;
  sessionSettings.queueCapacity = options.queue;
  sessionSettings.log = LogLine;
  std::optional<socketcand::Server> server;
  try {
    server.emplace(io, options.listen, options.allow, options.maxClients, fanout, sessionSettings);
  } catch (const boost::system::system_error& e) {
    LogLine("cannot listen on " + net::EndpointText(options.listen) + ": " + e.code().message());
    return 1;
  }
  std::optional<web::Server> webServer;
  if (options.web) {
    try {
      webServer.emplace(io, *options.web, fanout, LogLine);
    } catch (const boost::system::system_error& e) {
      LogLine("cannot serve the web view on " + net::EndpointText(options.web->listen) + ": " +
              e.code().message());
      return 1;
    } catch (const std::runtime_error& e) {
      LogLine(std::string("--token-file: ") + e.what());
      return 1;
    }
  }
  std::vector<std::string> buses;
  for (int i = 0; i < fanout.ChannelCount(); ++i) buses.push_back(fanout.Channel(i).name);
  std::string names;
  for (const std::string& b : buses) names += " " + b;
  fanout.Start();

  std::optional<socketcand::Beacon> beacon;
  if (options.beacon) {
    try {
      beacon.emplace(
          io, options.beaconTo,
          socketcand::BeaconText(boost::asio::ip::host_name(),
                                 AdvertisedUrl(io, server->Local(), options.beaconTo), buses));
    } catch (const boost::system::system_error& e) {
      LogLine("no beacon to " + options.beaconTo.address().to_string() + ": " + e.code().message());
    }
  }

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    LogLine("stopping");
    server->Stop();
    if (webServer) webServer->Stop();
    if (beacon) beacon->Stop();
  });
  LogLine("listening on " + net::EndpointText(server->Local()) + ", serving" + names);
  if (webServer) LogLine("web view on " + webServer->Url());
  io.run();
  fanout.Stop();
  return 0;
}

}  // namespace
}  // namespace korlin::hub

int main(int argc, char** argv) {
  using namespace korlin::hub;
  HubOptions options;
  try {
    options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const OptionError& e) {
    std::fprintf(stderr, "korlin-hub: %s\n", e.what());
    return 2;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("korlin-hub %s\n", KORLIN_VERSION);
    return 0;
  }
  return Run(options);
}
