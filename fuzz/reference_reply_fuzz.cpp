// SPDX-License-Identifier: MIT
// Arbitrary reply bytes into the functions built on command exchanges: the
// register, bus-statistics and memory references, the board information
// (its text rule) and the channel status. The command pipe is a real
// connection to a peer of this program; for every command the peer reads, it
// files the next 16 input bytes as the reply through DispatchReply, as the
// dispatcher would. A reply that would not release the sender (an
// acknowledgement, a clear success bit) is filed as it is and then once more
// as a success, so no exchange waits out its time-out.
//
// Input: a selector byte per call, its arguments, then the replies.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dll/command/mailbox.h"
#include "dll/lifecycle/library.h"
#include "dll/platform/platform.h"
#include "korlin.h"

namespace {

using korlin::kReplySize;

class Replies {
 public:
  void Start(const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    data_ = data;
    size_ = size;
  }
  void Next(std::uint8_t code, std::uint8_t (&packet)[kReplySize]) {
    std::lock_guard<std::mutex> guard(lock_);
    std::memset(packet, 0, sizeof packet);
    const std::size_t n = size_ < kReplySize ? size_ : kReplySize;
    if (n != 0) std::memcpy(packet, data_, n);
    data_ += n;
    size_ -= n;
    packet[1] = code;
  }

 private:
  std::mutex lock_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct Harness {
  korlin::DeviceSlot* slot = nullptr;
  Replies replies;
  int peer = -1;
};

Harness& Setup() {
  static Harness* harness = [] {
    auto* h = new Harness;
    korlin::LoadLibraryState();
    h->slot = korlin::SlotFor(0);
    for (auto& event : h->slot->replyEvent) event.Reset(korlin::platform::NewEvent(false));

    char pattern[] = "/tmp/korlin-fuzz-XXXXXX";
    const std::string path = std::string(::mkdtemp(pattern)) + "/PIPE01";
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0) {
      std::abort();
    }
    h->slot->pipe[korlin::kCommandPipe].Reset(korlin::platform::OpenFile(path.c_str(), true));
    h->peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (h->peer < 0) std::abort();

    std::thread([h] {
      std::uint8_t command[64];
      for (;;) {
        const ssize_t n = ::recv(h->peer, command, sizeof command, 0);
        if (n <= 0) return;
        if (n < 2) continue;
        std::uint8_t packet[kReplySize];
        h->replies.Next(command[1], packet);
        korlin::DispatchReply(*h->slot, packet);
        if (packet[0] == korlin::kAckMarker || (packet[2] & korlin::kReplySuccess) == 0) {
          packet[0] = korlin::kCommandMarker;  // a reply carries its command's marker
          packet[2] |= korlin::kReplySuccess;
          korlin::DispatchReply(*h->slot, packet);
        }
      }
    }).detach();
    return h;
  }();
  return *harness;
}

std::uint8_t Take(const std::uint8_t*& data, std::size_t& size) {
  if (size == 0) return 0;
  --size;
  return *data++;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = Setup();
  // Signals left by the previous input go first.
  for (std::uint32_t k = 0; k < korlin::kReplyEvents; ++k) {
    korlin::AwaitReply(*h.slot, static_cast<korlin::ReplyEvent>(k), nullptr, 0);
  }
  const std::uint8_t selector = Take(data, size);
  const std::uint32_t channel = Take(data, size) & 1;
  const std::uint8_t a = Take(data, size), b = Take(data, size), c = Take(data, size);
  h.replies.Start(data, size);

  switch (selector % 7) {
    case 0: {
      std::uint8_t* reg = new std::uint8_t[1]{a};
      VCI_GetReference(KORLIN_DEVICE_TYPE, 0, channel, KORLIN_REF_REGISTER, reg);
      delete[] reg;
      break;
    }
    case 1: {
      std::uint8_t* statistics = new std::uint8_t[2]{};
      VCI_GetReference(KORLIN_DEVICE_TYPE, 0, channel, KORLIN_REF_BUS_STATISTICS, statistics);
      delete[] statistics;
      break;
    }
    case 2: {
      // Exactly as large as the header says (at least the 4 header bytes).
      const std::uint32_t length = c % 200;
      std::uint8_t* block = new std::uint8_t[length < 4 ? 4 : length]{};
      block[0] = a, block[1] = b, block[2] = static_cast<std::uint8_t>(length), block[3] = 0;
      VCI_GetReference(KORLIN_DEVICE_TYPE, 0, channel, KORLIN_REF_MEMORY, block);
      delete[] block;
      break;
    }
    case 3: {
      const std::uint32_t length = c % 200;
      std::uint8_t* block = new std::uint8_t[4 + length]{};
      block[0] = a, block[1] = b, block[2] = static_cast<std::uint8_t>(length), block[3] = 0;
      VCI_SetReference(KORLIN_DEVICE_TYPE, 0, channel, KORLIN_REF_MEMORY, block);
      delete[] block;
      break;
    }
    case 4: {
      BoardInfo info;
      std::memset(&info, 0xA5, sizeof info);
      if (VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info) == 1 &&
          (std::memchr(info.serialNumber, 0, sizeof info.serialNumber) == nullptr ||
           std::memchr(info.hardwareType, 0, sizeof info.hardwareType) == nullptr)) {
        __builtin_trap();  // a text field left without its terminating 0
      }
      break;
    }
    case 5: {
      ChannelStatus status;
      if (VCI_ReadCANStatus(KORLIN_DEVICE_TYPE, 0, channel, &status) == 1 && status.busLoad > 100)
        __builtin_trap();
      break;
    }
    default: {
      const std::uint8_t write[2] = {a, b};
      VCI_SetReference(KORLIN_DEVICE_TYPE, 0, channel, KORLIN_REF_REGISTER, write);
      break;
    }
  }
  return 0;
}
