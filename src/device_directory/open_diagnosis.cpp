// SPDX-License-Identifier: MIT

#include "device_directory/open_diagnosis.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "device_directory/adapter_claim.h"
#include "device_directory/device_listing.h"

namespace korlin::device_directory {
namespace {

// Works out after a failed open what stands in the way of one adapter, and puts it into words.
// DiagnoseOpen goes from the outside in: the root directory, the index, the driver's answer to a
// claim query, then the pipe sockets, and it stops at the first obstacle. Its findings travel in
// an OpenDiagnosis, whose failure decides which other fields carry meaning. Describe and
// HolderText turn that record into text, with fallbacks for names that could not be looked up.
constexpr const char* kPipes[] = {"PIPE00", "PIPE01", "PIPE02", "PIPE03"};

// The program name /proc gives a process (its `comm`), printable
// characters only; empty where /proc does not tell.
std::string ProgramOf(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[64];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  std::string name;
  // The buffer is not null-terminated, so n bounds the scan. A failed read gives n = -1, the loop
  // never runs and the name stays empty.
  for (ssize_t i = 0; i < n && text[i] != '\n'; ++i) {
    if (std::isprint(static_cast<unsigned char>(text[i]))) name += text[i];
  }
  return name;
}

// Empty when the lookup fails, when the entry needs more than 4096 bytes, or when the uid has no
// entry, which getpwuid_r reports as 0 with a null result. HolderText then shows the number
// instead.
std::string UserOf(std::uint32_t uid) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  // pw_name points into buffer, so the name has to be copied into the returned string before
  // buffer goes.
  return found->pw_name;
}

// " (group korlin)" for an entry a group member may use, where it has one.
std::string GroupHint(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {};
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(status.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return {};
  }
  return std::string(" (its group is ") + found->gr_name + ")";
}

// What keeps this user off a free adapter's pipes, if anything does.
void LookAtPipes(OpenDiagnosis* out) {
  for (const char* pipe : kPipes) {
    const std::string path = out->adapter + "/" + pipe;
    uid_t owner = 0;
    switch (CheckSocket(path, &owner)) {
      case SocketCheck::kTrusted:
        // Connecting to a Unix socket needs write permission on its file, so W_OK is the right to
        // test.
        if (::access(path.c_str(), W_OK) != 0) {
          out->failure = OpenFailure::kNoAccess;
          out->what = path;
          return;
        }
        break;
      case SocketCheck::kMissing:
        // failure stays kUnknown here, so Describe appends this text to its last sentence: "the
        // adapter is free and its driver answers; its PIPE02 is missing".
        out->what = std::string("its ") + pipe + " is missing";
        return;
      case SocketCheck::kOwner:
        out->what = std::string("its ") + pipe + " belongs to uid " + std::to_string(owner) +
                    ", not to root, you or the device root's owner, and is not used";
        return;
      case SocketCheck::kSymbolicLink:
      case SocketCheck::kNotASocket:
        out->what = std::string("its ") + pipe + " is not a socket and is not used";
        return;
    }
  }
}

}  // namespace

OpenDiagnosis DiagnoseOpen(std::uint32_t deviceIndex) {
  OpenDiagnosis out;
  const Listing listing = ListDeviceDirectory();
  out.root = listing.root;
  out.adapters = listing.adapters.size();
  if (!listing.readable) {
    struct stat status {};
    // errno is meaningful only once stat has failed, hence the order of the two tests. A root that
    // exists but cannot be listed counts as kNoAccess.
    const bool missing = ::stat(listing.root.c_str(), &status) != 0 && errno == ENOENT;
    out.failure = missing ? OpenFailure::kNoDeviceRoot : OpenFailure::kNoAccess;
    out.what = listing.root;
    return out;
  }
  if (listing.rootWritable) {
    out.failure = OpenFailure::kUnsafeRoot;
    return out;
  }
  // Guards PathOf below: with 2 adapters listed, indices 0 and 1 pass and 2 ends here.
  if (deviceIndex >= listing.adapters.size()) {
    out.failure = OpenFailure::kNoSuchAdapter;
    return out;
  }
  out.adapter = listing.PathOf(deviceIndex);
  const ClaimReply reply = RequestClaim(out.adapter, kQueryRequest);
  switch (reply.outcome) {
    case ClaimOutcome::kBusy:
      out.failure = OpenFailure::kHeld;
      out.pid = reply.answer.pid;
      out.uid = reply.answer.uid;
      out.program = ProgramOf(out.pid);
      out.user = UserOf(out.uid);
      break;
    case ClaimOutcome::kNoAnswer:
      out.failure = OpenFailure::kNotAnswering;
      // Errors other than these three, a timeout among them, share the last text.
      out.what = reply.error == EAGAIN       ? "it accepts no connection"
                 : reply.error == ECONNRESET ? "it has no room for another connection"
                 : reply.error == EPROTO     ? "its answer means nothing"
                                             : "no answer within a second";
      break;
    case ClaimOutcome::kRefused:
      out.failure = OpenFailure::kNoClaim;
      break;
    case ClaimOutcome::kUnreachable:
      if (reply.error == ENOENT) {
        out.failure = OpenFailure::kNoSuchAdapter;  // gone since it was listed
      } else if (reply.error == ECONNREFUSED) {
        // The socket file is still there, but no process listens on it.
        out.failure = OpenFailure::kNotAnswering;
        out.what = "nobody serves its control socket any more";
      } else {
        out.failure = OpenFailure::kNoAccess;
        out.what = out.adapter + "/control";
      }
      break;
    case ClaimOutcome::kGranted:  // free
      LookAtPipes(&out);
      break;
  }
  return out;
}

// With program "korlinctl", pid 4242, no user name and uid 1000 this gives "korlinctl 4242, uid
// 1000".
std::string HolderText(const OpenDiagnosis& d) {
  std::string text =
      d.program.empty() ? "pid " + std::to_string(d.pid) : d.program + " " + std::to_string(d.pid);
  return text + ", " + (d.user.empty() ? "uid " + std::to_string(d.uid) : "user " + d.user);
}

std::string Describe(const OpenDiagnosis& d) {
  switch (d.failure) {
    case OpenFailure::kNoDeviceRoot:
      return "no adapter has that index: there is no device directory " + d.root +
             " (no driver has published an adapter)";
    case OpenFailure::kNoAccess:
      // GroupHint examines the path now, not when the diagnosis was made, and adds nothing if
      // lstat fails.
      return d.what + " is not accessible to this user" + GroupHint(d.what);
    case OpenFailure::kUnsafeRoot:
      return "no adapter in " + d.root + " is used: other users may write to it";
    case OpenFailure::kNoSuchAdapter:
      return "no adapter has that index (" + std::to_string(d.adapters) + " adapter" +
             (d.adapters == 1 ? "" : "s") + " in " + d.root + ")";
    case OpenFailure::kHeld:
      return "another program holds it (" + HolderText(d) + ")";
    case OpenFailure::kNotAnswering:
      return "its driver does not answer (" + d.what + ")";
    case OpenFailure::kNoClaim:
      return "its driver keeps no claim on it, so another program may have it open";
    case OpenFailure::kUnknown:
      break;
  }
  return "the adapter is free and its driver answers" + (d.what.empty() ? "" : "; " + d.what);
}

}  // namespace korlin::device_directory
