// SPDX-License-Identifier: MIT

#include "hub/socketcand/session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace korlin::hub::socketcand {
namespace {

// A connection's frames waiting in the fan-out to be sent.
constexpr std::uint32_t kPendingSends = 64;
// Replies not yet written before input is read again.
constexpr std::size_t kReplyLimit = 64 * 1024;
// One write: about this many bytes, the events of one take at most.
constexpr std::size_t kWriteSize = 32 * 1024;
constexpr std::size_t kTakeEvents = 512;
// The shortest cyclic job and statistics interval.
constexpr std::uint64_t kShortestPeriodMicros = 1000;
constexpr std::uint64_t kShortestStatisticsMillis = 10;
// Drops are logged at most this often per connection.
constexpr auto kDropLogEvery = std::chrono::seconds(1);

}  // namespace

// The timers use the executor of the member socket, since the parameter has been moved from by
// then; socket_ must stay declared before them. The settings are kept by reference and must
// outlive the session.
Session::Session(boost::asio::ip::tcp::socket socket, FanOut& fanout,
                 const SessionSettings& settings, std::string peer)
    : socket_(std::move(socket)),
      fanout_(fanout),
      settings_(settings),
      peer_(std::move(peer)),
      settleTimer_(socket_.get_executor()),
      throttleTimer_(socket_.get_executor()),
      statisticsTimer_(socket_.get_executor()),
      dropTimer_(socket_.get_executor()) {}

// Covers a session destroyed without Close, which sets subscriber_ to 0 and so prevents a second
// Unsubscribe. It runs before the members are destroyed, among them the queue whose raw pointer
// Subscribe was given.
Session::~Session() {
  if (subscriber_ != 0) fanout_.Unsubscribe(subscriber_);
}

void Session::Log(const std::string& text) const {
  if (settings_.log) settings_.log(Who() + ": " + text);
}

std::string Session::Who() const {
  return peer_ + (channelName_.empty() ? "" : " " + channelName_);
}

std::int64_t Session::SteadyMicros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The greeting takes the same way out as any reply, through replies_ and Pump, so it precedes
// everything else. No bus is open yet, so Take adds nothing to it.
void Session::Start() {
  replies_ = kGreeting;
  Pump();
  Read();
}

// May be called more than once; only the first call acts. Handlers still outstanding run later,
// find closed_ set or an error code, and do nothing. The queue is kept until the session is
// destroyed, so its drop count can still be read below.
void Session::Close() {
  if (closed_) return;
  closed_ = true;
  if (subscriber_ != 0) fanout_.Unsubscribe(subscriber_);
  subscriber_ = 0;
  settleTimer_.cancel();
  throttleTimer_.cancel();
  statisticsTimer_.cancel();
  dropTimer_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  // Said once the connection's descriptor is given back.
  if (queue_) dropped_ = queue_->Dropped();
  if (dropped_ > 0) {
    Log("closed; " + std::to_string(dropped_) + " frames dropped in all (its queue was full)");
  } else {
    Log("closed");
  }
}

// Asked before a read, not between commands: the groups of one chunk of up to 4096 bytes are all
// handled even if they pass a limit on the way. With 63 sends pending another read may start, with
// 64 it may not.
bool Session::InputAllowed() const {
  return !closed_ && !closeWhenWritten_ && pendingSends_ < kPendingSends &&
         replies_.size() < kReplyLimit;
}

// At most one read is outstanding, so callers may call this whenever input might be allowed again.
// When it is not allowed nothing is scheduled; Take calls here again once finished sends have
// lowered the count.
void Session::Read() {
  if (reading_ || !InputAllowed()) return;
  reading_ = true;
  socket_.async_read_some(
      boost::asio::buffer(input_),
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t size) {
        self->OnRead(ec, size);
      });
}

void Session::OnRead(const boost::system::error_code& ec, std::size_t size) {
  reading_ = false;
  if (closed_) return;
  if (ec) {
    Close();
    return;
  }
  items_.clear();
  reader_.Feed(input_.data(), size, &items_);
  for (const GroupReader::Item& item : items_) {
    // After a refused open the rest of the chunk is discarded, so that the error stays the last
    // reply.
    if (closeWhenWritten_) break;
    Handle(item);
  }
  // Before Read, because it moves the replies of the whole chunk into one write and so makes room
  // under the reply limit. During a write they stay in replies_ and keep counting.
  Pump();
  Read();
}

void Session::Handle(const GroupReader::Item& item) {
  switch (item.kind) {
    case GroupReader::Item::Kind::kGarbage:
      AppendError("text outside a group", &replies_);
      return;
    case GroupReader::Item::Kind::kTooLong:
      AppendError("command longer than " + std::to_string(kMaxGroup) + " bytes", &replies_);
      return;
    case GroupReader::Item::Kind::kGroup:
      break;
  }
  Command command;
  std::string error;
  if (!ParseCommand(item.text, &command, &error)) {
    AppendError(error, &replies_);
    return;
  }
  Execute(command);
}

// Echo works in any state, open only without a bus, and the rest only with one. The first switch
// holds what is allowed in every open mode; the second checks the mode per command. A refusal is
// always answered, but a successful send, job or rule command gets no reply here.
void Session::Execute(const Command& command) {
  using V = Command::Verb;
  const auto refuse = [this](const std::string& text) { AppendError(text, &replies_); };
  if (command.verb == V::kEcho) {
    AppendEcho(&replies_);
    return;
  }
  if (command.verb == V::kOpen) {
    if (mode_ != Mode::kNoBus) return refuse("a bus is open already");
    Open(command.name);
    return;
  }
  if (mode_ == Mode::kNoBus) return refuse("open a bus first");
  switch (command.verb) {
    case V::kRawMode:
      return SwitchMode(Mode::kRaw);
    case V::kBcmMode:
      return SwitchMode(Mode::kBcm);
    case V::kControlMode:
      return SwitchMode(Mode::kControl);
    case V::kIsoTpMode:
      return refuse("isotp mode is not supported");
    default:
      break;
  }
  const bool bcm = mode_ == Mode::kBcm;
  std::string why;
  switch (command.verb) {
    case V::kSend:
      if (mode_ == Mode::kControl) return refuse("send: not in control mode");
      return Send(command.frame);
    case V::kOwnMessages:
      if (mode_ != Mode::kRaw) return refuse("recv_own_msgs: raw mode only");
      fanout_.SetOwnMessages(subscriber_, command.on);
      replies_ += kOk;
      return;
    case V::kAdd: {
      if (!bcm) return refuse("add: bcm mode only");
      // 999 microseconds are refused, 1000 are accepted.
      if (command.micros < kShortestPeriodMicros) return refuse("add: the period is at least 1 ms");
      CyclicJob job;
      job.periodMicros = command.micros;
      job.frame = command.frame;
      if (!fanout_.AddJob(subscriber_, job, &why)) refuse("add: " + why);
      return;
    }
    case V::kUpdate:
      if (!bcm) return refuse("update: bcm mode only");
      if (!fanout_.UpdateJob(subscriber_, command.frame, &why)) refuse("update: " + why);
      return;
    case V::kDelete:
      if (!bcm) return refuse("delete: bcm mode only");
      if (!fanout_.DeleteJob(subscriber_, command.id, command.extended)) {
        refuse("delete: no cyclic job for that identifier");
      }
      return;
    case V::kFilter:
    case V::kSubscribe:
      if (!bcm) return refuse("filter and subscribe: bcm mode only");
      if (!rules_.Set(command.id, command.extended, command.micros, command.mask)) {
        refuse("filter and subscribe: at most " + std::to_string(BcmRules::kMostRules) +
               " identifiers at a time");
      }
      return;
    case V::kUnsubscribe:
      if (!bcm) return refuse("unsubscribe: bcm mode only");
      if (!rules_.Remove(command.id, command.extended)) {
        refuse("unsubscribe: nothing subscribed for that identifier");
      }
      return;
    case V::kStatistics:
      if (mode_ != Mode::kControl) return refuse("statistics: control mode only");
      if (command.millis != 0 && command.millis < kShortestStatisticsMillis) {
        return refuse("statistics: the interval is 0 (off) or at least 10 ms");
      }
      // The old wait is cancelled before ShowStatistics arms a new one. The first counters go out
      // at once, the next after the interval; 0 leaves the interval zero, which also suppresses
      // counters already due.
      statisticsEvery_ = std::chrono::milliseconds(command.millis);
      statisticsTimer_.cancel();
      if (command.millis != 0) ShowStatistics();
      return;
    default:
      return refuse("unknown command");
  }
}

// Both failures, an unknown bus and a refused subscription, leave subscriber_ at 0 and a reason in
// `why`. The client gets that reason, and the connection ends once it is written.
void Session::Open(const std::string& name) {
  const int channel = fanout_.FindChannel(name);
  std::string why;
  if (channel < 0) {
    why = "no bus " + name + " here";
  } else {
    std::weak_ptr<Session> weak = weak_from_this();
    auto executor = socket_.get_executor();
    // The queue may call this from a fan-out thread, so it touches no session state and only posts
    // Pump to the loop. The pointer is weak because the session owns the queue: a shared one would
    // make a cycle and neither would be freed.
    queue_ = std::make_unique<BoundedQueue>(settings_.queueCapacity, [weak, executor] {
      boost::asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->Pump();
      });
    });
    subscriber_ = fanout_.Subscribe(channel, queue_.get(), {}, &why);
  }
  if (subscriber_ == 0) {
    AppendError(why, &replies_);
    closeWhenWritten_ = true;
    Log("open " + name + " refused: " + why);
    return;
  }
  channel_ = channel;
  channelName_ = name;
  mode_ = Mode::kBcm;
  replies_ += kOk;
  Log("opened");
  WatchDrops();
}

void Session::SwitchMode(Mode mode) {
  // Only entering raw mode starts the wait; repeating the command in raw mode does not extend it.
  // With the default of 200 ms, a switch at 1000 ms lets frames out from 1200 ms. Wake-ups in
  // between take nothing from the queue, so the timer has to pump at the end.
  if (mode == Mode::kRaw && mode_ != Mode::kRaw) {
    rawFrom_ = std::chrono::steady_clock::now() + settings_.rawModeSettle;
    settleTimer_.expires_at(rawFrom_);
    settleTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->Pump();
    });
  }
  // Leaving control mode turns the statistics off; asking for control mode again while in it keeps
  // the interval.
  if (mode != Mode::kControl) {
    statisticsEvery_ = std::chrono::milliseconds(0);
    statisticsTimer_.cancel();
  }
  mode_ = mode;
  replies_ += kOk;
}

// Queued frames raise pendingSends_ here and their outcomes lower it in Take; that pair is what
// holds input back. A send refused outright raises nothing and is answered at once.
void Session::Send(const CanFrame& frame) {
  const SendResult result = fanout_.Send(subscriber_, &frame, 1);
  pendingSends_ += result.queued;
  if (result.queued == 0) AppendError("send: " + result.refusal, &replies_);
}

void Session::ShowStatistics() {
  // Asked again because cancelling a timer does not stop a handler that is already queued to run.
  if (closed_ || statisticsEvery_.count() == 0) return;
  // Written with the next write, so that a client that does not read finds
  // the newest counters when it reads again, not one group per interval.
  statisticsDue_ = true;
  Pump();
  statisticsTimer_.expires_after(statisticsEvery_);
  statisticsTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (auto self = weak.lock(); self && !ec) self->ShowStatistics();
  });
}

// One write at a time: output_ must stay untouched until the write completes, and a call during it
// returns at once. Replies go first, then statistics, then what the queue holds.
void Session::Pump() {
  if (writing_ || closed_) return;
  output_.clear();
  // output_ was cleared first, so the swap leaves replies_ empty and both strings keep their
  // storage for reuse.
  output_.swap(replies_);
  // An interval other than 0 is set only in control mode, which needs an open bus, so channel_ and
  // queue_ are valid here.
  if (statisticsDue_ && statisticsEvery_.count() != 0) {
    const ChannelCounters c = fanout_.Channel(channel_).counters;
    AppendStatistics(c.rxBytes, c.rxFrames, c.txBytes, c.txFrames, queue_->Dropped(), &output_);
  }
  statisticsDue_ = false;
  Take(&output_);
  if (output_.empty()) {
    // Reached on the pass after the last write: the error has gone out by then, and Take adds
    // nothing more once closeWhenWritten_ is set.
    if (closeWhenWritten_) Close();
    return;
  }
  writing_ = true;
  boost::asio::async_write(socket_, boost::asio::buffer(output_),
                           [self = shared_from_this()](const boost::system::error_code& ec,
                                                       std::size_t) { self->OnWritten(ec); });
}

void Session::Take(std::string* out) {
  if (!queue_ || closeWhenWritten_) return;
  const bool raw = mode_ == Mode::kRaw;
  // Raw frames wait until the client has had the time to read its `ok`.
  if (raw && std::chrono::steady_clock::now() < rawFrom_) return;
  const std::int64_t now = SteadyMicros();
  if (mode_ == Mode::kBcm) {
    due_.clear();
    rules_.TakeDue(now, &due_);
    for (const Event& e : due_) AppendEvent(e, out);
  }
  // The size is tested before a take, so the last take may pass 32 KiB by its up to 512 events.
  // What stays in the queue is fetched by the Pump that follows the write.
  while (out->size() < kWriteSize && queue_->Take(kTakeEvents, &batch_)) {
    for (const SendOutcome& o : batch_.outcomes) {
      // Frames of cyclic jobs were never counted as pending. The minimum keeps the unsigned count
      // from wrapping: 3 pending and an outcome of 4 give 0, not 4294967295.
      if (!o.job) pendingSends_ -= std::min(pendingSends_, o.sent + o.refused);
      if (o.refused > 0) {
        AppendError((o.job ? "cyclic job: " : "send: ") + channelName_ + ": " +
                        std::to_string(o.refused) + " frame" + (o.refused == 1 ? "" : "s") +
                        " not sent: " + o.reason,
                    out);
      }
    }
    // In control mode neither branch applies: events are taken and discarded, so they do not pile
    // up in the queue, while send outcomes above are still reported.
    for (const Event& e : batch_.events) {
      if (raw) {
        AppendEvent(e, out);
      } else if (mode_ == Mode::kBcm && rules_.Offer(e, now)) {
        AppendEvent(e, out);
      }
    }
    dropped_ = batch_.dropped;
    if (batch_.ended) {
      AppendError(channelName_ + ": " + *batch_.ended, out);
      closeWhenWritten_ = true;
      Log("ended: " + *batch_.ended);
      break;
    }
  }
  // After the loop, so that NextDue answers for the rules as the latest events left them.
  if (mode_ == Mode::kBcm) ArmThrottleTimer();
  // Sends finished: input may flow again.
  Read();
}

// Also while its writes are stuck (a client that stopped reading).
void Session::WatchDrops() {
  if (closed_) return;
  dropped_ = queue_->Dropped();
  // Logs the growth since the last message: 100 logged and 120 now gives 20 dropped, 120 in all.
  if (dropped_ > droppedLogged_) {
    Log(std::to_string(dropped_ - droppedLogged_) + " frames dropped (its queue was full), " +
        std::to_string(dropped_) + " in all");
    droppedLogged_ = dropped_;
  }
  dropTimer_.expires_after(kDropLogEvery);
  dropTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (auto self = weak.lock(); self && !ec) self->WatchDrops();
  });
}

// Setting a new expiry cancels the earlier wait, whose handler then gets an error and does
// nothing, so one wait at most stays active. A time already past becomes 0: due at 5000 with the
// clock at 5200 pumps at once instead of using -200.
void Session::ArmThrottleTimer() {
  const std::optional<std::int64_t> due = rules_.NextDue();
  if (!due) return;
  throttleTimer_.expires_after(
      std::chrono::microseconds(std::max<std::int64_t>(*due - SteadyMicros(), 0)));
  throttleTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (auto self = weak.lock(); self && !ec) self->Pump();
  });
}

// Pumps again without being asked, because wake-ups that came during the write were ignored.
void Session::OnWritten(const boost::system::error_code& ec) {
  writing_ = false;
  if (closed_) return;
  if (ec) {
    Close();
    return;
  }
  Pump();
}

}  // namespace korlin::hub::socketcand
