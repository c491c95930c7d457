// korlinctl list: every device index that opens, with its board information.
// Discovery is the library's own business; the tool only tries each index
// and takes the interface path from the device directory, through the lister
// the library itself uses (the table position equals the sorted directory
// order in a process that opened nothing before). The entries the lister
// leaves out for safety are named with the reason, since the library, which
// writes nothing, cannot say it.
#include <cstdio>

#include "commands.h"
#include "device_listing.h"
#include "korlin.h"
#include "report.h"
#include "table.h"

namespace korlin::tools {
namespace {

// One line per entry of the device root that no adapter is taken from.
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

std::string AdapterTable(std::size_t* found) {
  const device_directory::Listing listing = device_directory::ListDeviceDirectory();
  Table table(
      {"device", "interface path", "hardware type", "serial number", "channels", "firmware"});
  *found = 0;
  for (std::uint32_t index = 0; index < kDeviceCount; ++index) {
    const bool listed = index < listing.adapters.size();
    const std::string path = listed ? listing.PathOf(index) : "-";
    if (VCI_OpenDevice(0, index, 0) != 1) {
      if (listed) table.AddRow({std::to_string(index), path, "(open elsewhere, or not answering)"});
      continue;
    }
    BoardInfo info{};
    const bool answered = VCI_ReadBoardInfo(0, index, &info) == 1;
    VCI_CloseDevice(0, index);
    ++*found;
    if (!answered) {
      table.AddRow({std::to_string(index), path, "(no board information)"});
      continue;
    }
    table.AddRow({std::to_string(index), path,
                  FieldText(info.hardwareType, sizeof info.hardwareType),
                  FieldText(info.serialNumber, sizeof info.serialNumber),
                  std::to_string(info.channelCount), VersionText(info.firmwareVersion)});
  }
  const std::string ignored = IgnoredText(listing);
  if (table.Empty()) return "no adapters found in " + listing.root + "\n" + ignored;
  return table.Render() + ignored;
}

int RunList(const Arguments& args) {
  Options options({});
  options.Parse(args);
  if (PrintHelpIfAsked(options, "list",
                       "Tries every device index from 0 to 31 and lists those that open, with\n"
                       "their interface path and board information. Adapters that another\n"
                       "program has open are shown without board information. Entries of the\n"
                       "device directory that another user could have placed or replaced are\n"
                       "not used, and are named with the reason.")) {
    return 0;
  }
  ExpectPositionals(options, 0, 0, "");
  std::size_t found = 0;
  std::fputs(AdapterTable(&found).c_str(), stdout);
  return 0;
}

}  // namespace korlin::tools
