// SPDX-License-Identifier: MIT

#include "sim/posix/bus_rendezvous.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "device_directory/unix_address.h"
#include "sim/wire.h"

namespace korlin::sim {

namespace {

// Datagram: 'K' 'B' version type, then by type
//   1 frame:    id u32, flags (bit 0 extended, bit 1 remote), dlc, 8 data, bits u32
//   2 presence: acknowledging channels u16
//   3 hello:    as presence, and asks every receiver for its presence
enum : std::uint8_t { kFrameMessage = 1, kPresence = 2, kHello = 3 };
// 4 header bytes, 4 of id, 1 of flags, 1 of dlc, 8 of data and 4 of bits make 22. Receive drops a
// frame message of any other length.
constexpr std::size_t kFrameMessageSize = 22;
constexpr std::size_t kPresenceSize = 6;

// Added to the process id, this keeps socket names in one directory apart: process 4711 binds
// 4711.0 for its first endpoint and 4711.1 for its next.
std::atomic<unsigned> endpointCounter{0};

// One process's endpoint on one bus. Calls from the bus send datagrams out; a thread of its own
// takes datagrams in and hands them to the bus. That thread lets go of mutex_ before it calls the
// bus, because the bus's lock comes first; calling with mutex_ held could deadlock.
class Rendezvous final : public BusRemote {
 public:
  // The rendezvous directory `dir` is .bus/NAME under `root`; the flags say
  // which of the two this process made (and removes when they are empty).
  struct Place {
    std::shared_ptr<const PrivateDirectory> root;
    std::unique_ptr<PrivateDirectory> buses, dir;
    bool madeBuses = false, madeDir = false;
  };

  // Takes over the bound socket and both ends of the wake pipe; the destructor closes them.
  Rendezvous(VirtualBus& bus, Place place, std::string self, int fd, int wakeRead, int wakeWrite)
      : bus_(bus),
        place_(std::move(place)),
        dir_(*place_.dir),
        self_(std::move(self)),
        fd_(fd),
        wake_{wakeRead, wakeWrite} {
    {
      std::lock_guard lock(mutex_);
      // Forced, so that the hello below has a peer list to go to. The listing gives only names;
      // the counts arrive with the answers.
      Rescan(true);
      SendToAllLocked(Presence(kHello));
    }
    // Started last, when the members it uses are set. Answers to the hello that come earlier wait
    // in the socket, which is already bound.
    thread_ = std::thread([this] { Receive(); });
  }

  ~Rendezvous() override {
    {
      // Tells the peers that nothing here acknowledges any more. The lock ends with this block:
      // the thread may need it before it can be joined.
      std::lock_guard lock(mutex_);
      local_ = 0;
      SendToAllLocked(Presence(kPresence));
    }
    dir_.RemoveOwnSocket(self_);
    // The byte is never read: Receive returns as soon as the pipe polls readable.
    const char byte = 1;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // Joined before the descriptors are closed, so that the thread cannot poll a closed or reused
    // number.
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    // Both stay while other processes remain on the bus.
    if (place_.madeDir) place_.buses->RemoveSubdirectory(bus_.Name(), dir_);
    // After the bus's own directory, since .bus cannot be empty while that is still in it.
    if (place_.madeBuses) place_.root->RemoveSubdirectory(".bus", *place_.buses);
  }

  void Broadcast(const BusFrame& frame, std::uint32_t bits) override {
    std::uint8_t m[kFrameMessageSize] = {'K', 'B', 1, kFrameMessage};
    PutLe32(m + 4, frame.id);
    m[8] = static_cast<std::uint8_t>((frame.extended ? 1 : 0) | (frame.remote ? 2 : 0));
    m[9] = frame.dlc;
    // All 8 data bytes travel whatever the dlc, which keeps the message at its fixed size.
    std::memcpy(m + 10, frame.data.data(), 8);
    PutLe32(m + 18, bits);
    std::lock_guard lock(mutex_);
    // Lets a process that joined since the last scan get this frame too.
    Rescan(false);
    SendToAllLocked(std::vector<std::uint8_t>(m, m + sizeof(m)));
  }

  int RemoteAcknowledgers() const override {
    std::lock_guard lock(mutex_);
    // The refresh changes only the cached peer list, hence the cast in a const method. A peer
    // found by the scan alone counts 0 until its presence arrives.
    const_cast<Rendezvous*>(this)->Rescan(false);
    int n = 0;
    for (const auto& [name, count] : peers_) n += count;
    return n;
  }

  void Announce(int local) override {
    std::lock_guard lock(mutex_);
    local_ = local;
    Rescan(false);
    SendToAllLocked(Presence(kPresence));
  }

 private:
  // Call with mutex_ held, as it reads local_. With two acknowledging channels, a presence is 'K'
  // 'B' 1 2 2 0, the count low byte first.
  std::vector<std::uint8_t> Presence(std::uint8_t type) const {
    std::vector<std::uint8_t> m = {'K', 'B', 1, type, 0, 0};
    PutLe16(m.data() + 4, static_cast<std::uint16_t>(local_ < 0 ? 0 : local_));
    return m;
  }

  // The peer list follows the directory: read again when its time stamp
  // changes, and at least every second.
  void Rescan(bool force) {
    const auto now = std::chrono::steady_clock::now();
    struct stat st;
    if (::fstat(dir_.Fd(), &st) != 0) return;
    const std::int64_t stamp = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    // Two changes close together can leave the same time stamp; the one-second limit catches what
    // the stamp misses.
    if (!force && stamp == dirStamp_ && now - lastScan_ < std::chrono::seconds(1)) return;
    // The stamp was taken before the listing, so a change made during the listing normally shows
    // as a new stamp next time.
    dirStamp_ = stamp;
    lastScan_ = now;
    // A descriptor of its own, because closedir closes the one given to fdopendir; dir_ must keep
    // its descriptor.
    const int listing = ::openat(dir_.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!d) {
      if (listing >= 0) ::close(listing);
      return;
    }
    std::map<std::string, int> seen;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.empty() || name[0] == '.' || name == self_) continue;
      auto it = peers_.find(name);
      // A known peer keeps its announced count. Names no longer listed are not carried over, so
      // the swap below forgets them.
      seen[name] = it == peers_.end() ? 0 : it->second;
    }
    ::closedir(d);
    peers_.swap(seen);
  }

  // Returns whether the peer stays on the list, not whether the message arrived. Call with mutex_
  // held.
  bool SendTo(const std::string& name, const std::vector<std::uint8_t>& m) {
    sockaddr_un addr;
    if (!device_directory::FillAddress(dir_.AddressOf(name), &addr)) return false;
    for (;;) {
      const ssize_t n = ::sendto(fd_, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                 reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      if (n >= 0) return true;
      if (errno == EINTR) continue;
      if (errno == ECONNREFUSED) dir_.RemoveOwnSocket(name);  // its process is gone
      // A full receiver loses this frame, as a slow node would.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  void SendToAllLocked(const std::vector<std::uint8_t>& m) {
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (SendTo(it->first, m)) {
        ++it;
      } else {
        it = peers_.erase(it);
      }
    }
  }

  void Receive() {
    // Larger than any valid message, so an overlong datagram shows a wrong length instead of being
    // cut to a right one.
    std::uint8_t buffer[64];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the socket, so waiting datagrams do not delay the shutdown.
      if (fds[1].revents) return;
      sockaddr_un from{};
      socklen_t fromLen = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
      // A failed receive gives -1 and stops at the first test, before the buffer is read.
      if (n < 4 || buffer[0] != 'K' || buffer[1] != 'B' || buffer[2] != 1) continue;
      if (buffer[3] == kFrameMessage && n == kFrameMessageSize) {
        BusFrame f;
        // Cuts the id to 29 or 11 bits by the extended flag: 0x812 without the flag becomes 0x012.
        f.id = GetLe32(buffer + 4) & (buffer[8] & 1 ? 0x1FFFFFFFu : 0x7FFu);
        f.extended = (buffer[8] & 1) != 0;
        f.remote = (buffer[8] & 2) != 0;
        f.dlc = buffer[9] & 0x0F;
        std::memcpy(f.data.data(), buffer + 10, 8);
        bus_.OnRemoteFrame(f, GetLe32(buffer + 18));
      } else if ((buffer[3] == kPresence || buffer[3] == kHello) && n == kPresenceSize) {
        const std::string path = fromLen > sizeof(sa_family_t) ? from.sun_path : "";
        // Without a slash rfind gives npos, and npos + 1 is 0: the whole string is kept, and an
        // unbound sender's empty path gives an empty name.
        const std::string name = path.substr(path.rfind('/') + 1);
        {
          std::lock_guard lock(mutex_);
          if (name.empty() || name == self_) continue;
          peers_[name] = GetLe16(buffer + 4);
          // Answered with a plain presence, not a hello, so that two processes do not answer each
          // other endlessly.
          if (buffer[3] == kHello) SendTo(name, Presence(kPresence));
        }
        // A frame parked for want of an acknowledgement may go out now (the
        // bus's lock comes before ours).
        bus_.RemoteChanged();
      }
    }
  }

  VirtualBus& bus_;
  const Place place_;
  // Refers into place_, which is declared first and therefore built first.
  const PrivateDirectory& dir_;
  const std::string self_;
  const int fd_;
  const int wake_[2];
  mutable std::mutex mutex_;
  std::map<std::string, int> peers_;  // guarded by mutex_: name -> acknowledging channels
  int local_ = 0;                     // guarded by mutex_
  std::int64_t dirStamp_ = -1;        // guarded by mutex_
  std::chrono::steady_clock::time_point lastScan_{};  // guarded by mutex_
  std::thread thread_;
};

}  // namespace

// Opens the two directories, then binds the socket, then makes the wake pipe. deviceRoot must not
// be null.
std::unique_ptr<BusRemote> MakeBusRendezvous(VirtualBus& bus,
                                             std::shared_ptr<const PrivateDirectory> deviceRoot,
                                             std::string* error) {
  Rendezvous::Place place;
  place.root = std::move(deviceRoot);
  place.buses = place.root->Subdirectory(".bus", &place.madeBuses, error);
  if (!place.buses) return nullptr;
  place.dir = place.buses->Subdirectory(bus.Name(), &place.madeDir, error);
  if (!place.dir) {
    if (place.madeBuses) place.root->RemoveSubdirectory(".bus", *place.buses);
    return nullptr;
  }
  const std::string self =
      std::to_string(::getpid()) + "." + std::to_string(endpointCounter.fetch_add(1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // Asks for 1 MiB of receive buffer, since senders do not wait for a full receiver. The result is
  // not checked: a smaller buffer only loses frames sooner.
  int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  int wake[2];
  if (!place.dir->Bind(fd, self, error)) {
    ::close(fd);
    return nullptr;
  }
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    // No Rendezvous exists yet to take the socket's name out of the directory.
    place.dir->RemoveOwnSocket(self);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Rendezvous>(bus, std::move(place), self, fd, wake[0], wake[1]);
}

}  // namespace korlin::sim
