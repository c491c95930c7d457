// SPDX-License-Identifier: MIT
// korlinctl monitor D: every frame transfer of device D in both directions,
// from its adapter directory's read-only `monitor` socket, in the candump log
// format, while another program owns the adapter. Frames the host sent show
// as candump shows a socket's own frames; the adapter's status frames as
// error frames. Nothing is opened through the library, so no claim is taken.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "device_directory/adapter_entries.h"
#include "device_directory/unix_address.h"
#include "sim/bus_frame.h"
#include "tools/can_text.h"
#include "tools/commands.h"
#include "tools/device.h"
#include "tools/error_frame.h"
#include "tools/published_adapters.h"
#include "tools/terminal.h"

namespace korlin::tools {
namespace {

namespace monitor = device_directory::monitor;
// Attaches to one adapter's monitor socket and prints what arrives until a stop request, the frame
// limit, the deadline or the end of the connection. RunMonitor looks the device index up in the
// published list, connects, then alternates poll and recv. A message is a header followed by a run
// of fixed-size device frames, which FrameText decodes one by one. Log lines go to stdout and
// notices of loss or disconnection to stderr, so the log can be piped on its own.
constexpr std::size_t kDeviceFrameSize = 19;
// A sequenced-packet socket discards whatever part of a message does not fit the buffer, so the
// buffer must hold the longest one.
constexpr std::size_t kLongestMessage = monitor::kHeaderSize + 65536;

// Returns a connected descriptor that the caller closes. Failures throw DeviceError, with no
// descriptor left open.
int ConnectMonitor(const std::string& adapter) {
  const std::string path = adapter + "/" + monitor::kSocketName;
  sockaddr_un address;
  if (!device_directory::FillAddress(path, &address)) throw DeviceError(path + ": path too long");
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The reason is copied before close, which may change errno.
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw DeviceError(path + ": " + why + " (a driver without a monitor, or no permission)");
  }
  return fd;
}

// One device frame as a log line's frame text and channel.
std::string FrameText(const std::uint8_t* bytes, std::uint32_t* channel) {
  const sim::HostFrame decoded = sim::DecodeHostFrame(bytes);
  *channel = static_cast<std::uint32_t>(decoded.channel) % kChannelCount;
  CanFrame frame{};
  frame.canId = decoded.frame.id;
  frame.isExtended = decoded.frame.extended;
  frame.isRemote = decoded.frame.remote;
  frame.length = decoded.frame.dlc;
  std::memcpy(frame.data, decoded.frame.data.data(), sizeof frame.data);
  frame.statusCode = bytes[4];
  frame.statusData = bytes[5];
  // Status code 0 marks an ordinary data or remote frame; other codes are turned into an error
  // frame first.
  if (frame.statusCode == 0) return FormatFrameText(frame);
  return LogFrameText(ErrorFrameOf(frame));  // a status frame of the adapter
}

}  // namespace

int RunMonitor(const Arguments& args) {
  const CommandLine line(
      args,
      {{"--count", "N", "stop after N frames"},
       {"--duration", "TIME", "stop after TIME (2s, 500ms)"}},
      OneDevice("monitor D",
                "Prints every frame that device D's adapter receives and every frame\n"
                "sent to it, in the candump log format, while another program has the\n"
                "adapter open; the adapter's status frames appear as error frames. It\n"
                "reads the read-only monitor of the adapter's driver (korlin-usbd,\n"
                "korlin-sim) and opens nothing. Runs until Ctrl-C."));
  if (line.HelpShown()) return 0;
  const Options& options = line.options();
  const std::uint32_t index = line.Device();
  // 0 stands for no limit and cannot clash with a given count, since 1 is passed as the lowest
  // value to accept.
  const std::uint64_t limit =
      options.Has("--count") ? ParseUnsigned(options.Value("--count"), "--count", 1, UINT64_MAX)
                             : 0;
  const double duration =
      options.Has("--duration") ? ParseSeconds(options.Value("--duration"), "--duration") : 0;
  const PublishedAdapters published = ListPublishedAdapters();
  if (index >= published.paths.size()) {
    throw DeviceError("device " + std::to_string(index) + ": no such adapter in " +
                      published.place);
  }
  const int fd = ConnectMonitor(published.paths[index]);
  InstallStopHandler();
  // The duration counts from after the connection is made; 0 means no deadline.
  const double end = duration > 0 ? SteadySeconds() + duration : 0;
  std::vector<std::uint8_t> message(kLongestMessage);
  std::uint64_t printed = 0;
  int status = 0;
  while (!StopRequested() && (limit == 0 || printed < limit) &&
         (end == 0 || SteadySeconds() < end)) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms timeout bounds how long a stop request or the deadline goes unnoticed on a quiet
    // bus. A poll interrupted by a signal also returns to the loop's conditions.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, message.data(), message.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    monitor::Header header;
    // 0 means that the driver closed its end; remaining errors are treated the same way. This is
    // the one way out of the loop that gives exit status 1.
    if (n <= 0) {
      std::fprintf(stderr, "korlinctl: device %u: the adapter is gone\n", index);
      status = 1;
      break;
    }
    if (!monitor::DecodeHeader(message.data(), static_cast<std::size_t>(n), &header)) continue;
    if (header.lost > 0) {
      std::fprintf(stderr, "korlinctl: device %u: %u transfers not shown (the output was slow)\n",
                   index, header.lost);
    }
    // The header carries one time for the whole message, so its frames all get the same stamp.
    const auto micros = static_cast<std::int64_t>(header.timeNs / 1000);
    // The division drops an incomplete frame at the end: 40 bytes after the header give two frames
    // of 19. The message must be at least as long as the header, or the unsigned subtraction would
    // wrap.
    const std::size_t frames =
        (static_cast<std::size_t>(n) - monitor::kHeaderSize) / kDeviceFrameSize;
    // The limit is tested again here because one message can hold several frames: with --count 3,
    // a first message of five prints three.
    for (std::size_t i = 0; i < frames && (limit == 0 || printed < limit); ++i) {
      std::uint32_t channel = 0;
      const std::string text =
          FrameText(message.data() + monitor::kHeaderSize + i * kDeviceFrameSize, &channel);
      std::printf("%s\n", FormatLogLine(micros, index, channel, text).c_str());
      ++printed;
    }
    // Flushing after each message lets a pipe's reader see frames at once, not when the stdio
    // buffer fills.
    std::fflush(stdout);
  }
  ::close(fd);
  return status;
}

}  // namespace korlin::tools
