// SPDX-License-Identifier: MIT

#include "tools/published_adapters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "device_directory/device_listing.h"
#include "device_directory/open_diagnosis.h"

namespace korlin::tools {
namespace {

// The first line of the adapter directory's `driver` file: a regular file,
// not followed if it is a link, of which at most 64 bytes are read and only
// the characters of a program name kept.
std::string DriverOf(const std::string& path) {
  const int fd = ::open((path + "/driver").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  char text[64];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text, sizeof text);
  ::close(fd);
  std::string name;
  for (ssize_t i = 0; i < n && text[i] != '\n'; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') name += static_cast<char>(c);
  }
  return name;
}

// One line per entry of the device root that no adapter is taken from: the
// library, which writes nothing, cannot say it.
std::string IgnoredText(const device_directory::Listing& listing) {
  if (listing.rootWritable) {
    return "ignored every entry of " + listing.root + ": other users may write to it\n";
  }
  std::string text;
  for (const device_directory::IgnoredEntry& entry : listing.ignored) {
    text += "ignored " + listing.root + "/" + entry.name + ": " + device_directory::Explain(entry) +
            "\n";
  }
  return text;
}

}  // namespace

PublishedAdapters ListPublishedAdapters() {
  const device_directory::Listing listing = device_directory::ListDeviceDirectory();
  PublishedAdapters published;
  published.place = listing.root;
  published.readable = listing.readable;
  for (std::size_t i = 0; i < listing.adapters.size(); ++i) {
    published.paths.push_back(listing.PathOf(i));
    published.drivers.push_back(DriverOf(listing.PathOf(i)));
  }
  published.ignoredText = IgnoredText(listing);
  return published;
}

std::string OpenFailureCause(std::uint32_t index) {
  return device_directory::Describe(device_directory::DiagnoseOpen(index));
}

std::string UnopenedText(std::uint32_t index) {
  using device_directory::OpenFailure;
  const device_directory::OpenDiagnosis d = device_directory::DiagnoseOpen(index);
  switch (d.failure) {
    case OpenFailure::kHeld:
      return "busy (held by " + device_directory::HolderText(d) + ")";
    case OpenFailure::kNotAnswering:
      return "(driver not answering)";
    case OpenFailure::kNoAccess:
      return "(not accessible to you)";
    case OpenFailure::kNoClaim:
      return "(no claim: an older driver; open elsewhere?)";
    default: {
      // Appended, not "(" + a temporary, which makes g++ 12 warn (-Wrestrict).
      std::string text = "(";
      text += device_directory::Describe(d);
      text += ')';
      return text;
    }
  }
}

}  // namespace korlin::tools
