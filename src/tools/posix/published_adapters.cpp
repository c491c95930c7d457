#include "published_adapters.h"

#include "device_listing.h"

namespace korlin::tools {
namespace {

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
  }
  published.ignoredText = IgnoredText(listing);
  return published;
}

}  // namespace korlin::tools
