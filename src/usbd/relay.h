// SPDX-License-Identifier: MIT
// One published adapter: the directory with its sockets (control, PIPE00 to
// PIPE03, monitor) and the relay between each pipe and its bulk endpoint,
// one message to one transfer.
//
//   PIPE01, PIPE03 (host to adapter): each message the host writes is one
//     OUT transfer, ended with a zero-length packet when its length is a
//     multiple of the endpoint's packet size. While every OUT transfer of
//     the pipe is in flight nothing more is read, so the host's writes wait
//     as they would on the USB pipe.
//   PIPE00, PIPE02 (adapter to host): IN transfers are in flight only while
//     a host is connected; each that ends with at least one byte is one
//     message to the host. A transfer whose message the host's socket cannot
//     take yet is held and not submitted again until it has gone, so a host
//     that stops reading holds the adapter back and nothing is dropped.
//   control: a 4-byte code is answered with 4 bytes, 0 for the open's
//     request code; the claim and query requests keep the claim on the
//     adapter (device_directory/adapter_claim.h) and are answered with 12.
//   Pipes: a connection stays only while a claim is held, only from the
//     holder's process, one per pipe; the holder's go when its claim ends.
//   monitor: every frame transfer both ways, for any number of observers
//     (adapter_entries.h); an observer that does not keep up loses messages
//     and is told how many.
//
// Nothing here blocks the loop that serves the other adapters: a stalled
// endpoint's halt is cleared by a request that runs beside everything else,
// an endpoint that keeps stalling is retried later and later and then the
// adapter withdrawn, each connection gets at most a few messages' work per
// turn, and connections are refused before the daemon runs out of
// descriptors. Lines a client or the device can repeat go through the
// log's rate limit.
#ifndef KORLIN_USBD_RELAY_H_
#define KORLIN_USBD_RELAY_H_

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device_directory/claim_keeper.h"
#include "usbd/adapter_directory.h"
#include "usbd/event_loop.h"
#include "usbd/log.h"
#include "usbd/usb.h"

namespace korlin::usbd {

inline constexpr int kPipeCount = 4;
inline constexpr std::uint32_t kControlCode = 0x220004;
// Transfer sizes the host reads: a reply is 16 bytes, a frame batch at most
// 64 frames of 19 bytes.
inline constexpr std::size_t kResponseTransferSize = 64;
inline constexpr std::size_t kFramesInTransferSize = 1216;
// The longest message a host may write on an OUT pipe.
inline constexpr std::size_t kOutMessageLimit = 4096;

struct RelayLimits {
  std::size_t inTransfers = 4;  // in flight per IN pipe while a host reads
  std::size_t outTransfers = 4;
  std::size_t controlConnections = 8;  // at once, besides a held claim's own
  std::size_t observers = 8;
  std::chrono::milliseconds retryDelay{100};  // after a failed IN transfer
  // Stalls in a row after which the adapter is withdrawn; after the second,
  // each retry waits twice as long as the one before (from 10 ms, at most 1 s).
  int stallLimit = 8;
  // Messages or connections taken from one socket in one turn, so that a
  // flood on one never holds up the others.
  int perTurn = 16;
  // Descriptors kept free for the daemon itself: a connection that would
  // leave fewer is refused.
  int descriptorReserve = 32;
};

class AdapterRelay final : public TransferHandler {
 public:
  using Clock = std::chrono::steady_clock;

  // `endpoints` in pipe order: IN, OUT, IN, OUT.
  AdapterRelay(std::string name, std::unique_ptr<UsbInterface> usb,
               const std::array<Endpoint, kPipeCount>& endpoints, EventLoop& loop, const Log& log,
               RelayLimits limits = {});
  ~AdapterRelay() override;  // only once Finished()
  AdapterRelay(const AdapterRelay&) = delete;
  AdapterRelay& operator=(const AdapterRelay&) = delete;

  // Makes the directory and its sockets, `control` last.
  bool Publish(const DeviceRoot& root, gid_t group, std::string* error);
  // Removes the directory (control first), closes every connection, so a
  // host's reads fail at once, and cancels every transfer.
  void Withdraw();
  bool Withdrawn() const { return withdrawn_; }
  // Withdrawn and no transfer in flight: the interface may be released.
  bool Finished() const;
  // Why the adapter must be withdrawn (a transfer found the device gone, an
  // endpoint keeps stalling); empty while it is sound.
  const std::string& Trouble() const { return trouble_; }
  const std::string& Name() const { return name_; }
  const std::string& Path() const { return directory_.Path(); }

  // Retries of failed transfers, pipes resuming after a stall, listeners
  // resuming after the process ran out of descriptors: whether one waits,
  // and for how long (-1: none).
  bool Timed() const { return timed_; }
  int TimeoutMs(Clock::time_point now) const;
  void OnTimer(Clock::time_point now);

  void OnTransferDone(Transfer& transfer) override;

 private:
  enum class Kind { kListener, kHost, kControl, kObserver };
  struct Socket final : Watcher {
    AdapterRelay* relay = nullptr;
    Kind kind = Kind::kListener;
    int index = 0;  // listener: 0 control, 1-4 PIPE00-03, 5 monitor; host: the pipe
    WatchedFd fd;
    void OnReady(std::uint32_t events) override;
  };
  struct Pipe {
    Endpoint endpoint;
    std::vector<std::unique_ptr<Transfer>> transfers;
    std::vector<Transfer*> held;     // IN: ended with data, waiting for the host's socket
    std::unique_ptr<Transfer> halt;  // clears the endpoint's halt
    int stalls = 0;                  // in a row, without a transfer that went through
    bool resuming = false;           // after a clear, until resumeAt
    Clock::time_point resumeAt{};
  };
  // Kinds of rate-limited lines.
  enum LineKind {
    kRefused,
    kNearDescriptorLimit,
    kAcceptFailed,
    kSecondHost,
    kNotTheHolder,
    kOversized,
    kStalled,
    kTransferFailed,
    kCouldNotStart,
  };
  struct Observer {
    Socket socket;
    std::uint32_t lost = 0;
  };

  void Accept(Socket& listener);
  bool NearDescriptorLimit(int fd) const;
  void TakeHost(int pipe, int fd);
  void DropHost(int pipe);
  void OnHostReady(int pipe, std::uint32_t events);
  // OUT: a transfer free for the host's next message, or null.
  static Transfer* FreeOut(const Pipe& p);
  void ReadMessages(int pipe);
  // An IN transfer's data to the host (held while its socket is full).
  void Deliver(Transfer& t);
  void Flush(int pipe);
  void SubmitIn(Transfer& t);
  void ScheduleRetry(Transfer& t);
  // A transfer that ends (or fails to start) with kNoDevice has the adapter
  // withdrawn once the turn is over (Trouble()); true then.
  bool DeviceGone(TransferStatus status);
  // A retry, a resuming pipe or a resting listener waits for its time.
  bool AnyTimer() const;
  void OnTimerDue(Clock::time_point now);
  void OnStall(int pipe);
  void OnHaltCleared(int pipe, TransferStatus status);
  void Resume(int pipe);
  void UpdateHostInterest(int pipe);
  void OnControlReady(Socket& s, std::uint32_t events);
  // The claim's part of the control socket (device_directory/claim_keeper.h).
  void AnswerControl(Socket& s, std::uint32_t code);
  void CloseControl(Socket& s);
  // A claim ended: its holder's pipes go with it.
  void DropHosts();
  void OnObserverReady(Socket& s, std::uint32_t events);
  void Monitor(int pipe, const std::uint8_t* data, std::size_t size);
  void CloseSocket(Socket& s) { loop_.Close(s.fd); }
  std::string PipeText(int pipe) const;
  // Rate-limited lines: a kind on one pipe (or listener) of this adapter.
  template <typename MakeText>
  void Limited(LineKind kind, int where, const MakeText& make) const {
    log_.Limited(this, kind * 8 + where, make);
  }

  const std::string name_;
  std::unique_ptr<UsbInterface> usb_;
  EventLoop& loop_;
  const Log& log_;
  const RelayLimits limits_;
  AdapterDirectory directory_;
  std::array<Pipe, kPipeCount> pipes_;
  std::array<Socket, 6> listeners_;
  std::array<Socket, kPipeCount> hosts_;
  std::vector<Socket> controls_;
  device_directory::ClaimKeeper claim_;
  std::vector<Observer> observers_;
  int observersOpen_ = 0;
  std::vector<std::pair<Clock::time_point, Transfer*>> retries_;
  std::array<Clock::time_point, 6> listenersPausedUntil_{};  // zero: listening
  // One OUT pipe's read: a message header and buffer per free transfer.
  std::vector<mmsghdr> outMessages_;
  std::vector<iovec> outBuffers_;
  std::vector<Transfer*> outBatch_;
  bool timed_ = false;  // AnyTimer() or more: set with each timer, worked out again after it
  bool withdrawn_ = false;
  std::string trouble_;
};

// Which of the interface's endpoints serve PIPE00 to PIPE03: the first four
// in descriptor order, or those named in `order`; they must be bulk, IN, OUT,
// IN, OUT, and four different ones of an interface that lists no endpoint
// twice. False and `error` (what the interface has) otherwise.
bool AssignPipes(const std::vector<Endpoint>& endpoints, const std::vector<std::uint8_t>& order,
                 std::array<Endpoint, kPipeCount>* pipes, std::string* error);

}  // namespace korlin::usbd

#endif  // KORLIN_USBD_RELAY_H_
