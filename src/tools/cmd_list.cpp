// korlinctl list: every device index that opens, with its board information.
// Discovery is the library's own business; the tool only tries each index
// and takes the interface path from the device directory, where the
// platform has one (the table position equals the sorted directory order in
// a process that opened nothing before).
#include <cstdio>

#include "commands.h"
#include "device_directory.h"
#include "korlin.h"
#include "report.h"
#include "table.h"

namespace korlin::tools {

std::string AdapterTable(std::size_t* found) {
  const DeviceListing listing = ListDeviceDirectory();
  Table table(
      {"device", "interface path", "hardware type", "serial number", "channels", "firmware"});
  *found = 0;
  for (std::uint32_t index = 0; index < kDeviceCount; ++index) {
    const std::string path = index < listing.paths.size() ? listing.paths[index] : "-";
    if (VCI_OpenDevice(0, index, 0) != 1) {
      if (index < listing.paths.size()) {
        table.AddRow({std::to_string(index), path, "(open elsewhere, or not answering)"});
      }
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
  if (table.Empty()) {
    return listing.root.empty() ? std::string("no adapters found\n")
                                : "no adapters found in " + listing.root + "\n";
  }
  return table.Render();
}

int RunList(const Arguments& args) {
  Options options({});
  options.Parse(args);
  if (PrintHelpIfAsked(options, "list",
                       "Tries every device index from 0 to 31 and lists those that open, with\n"
                       "their interface path and board information. Adapters that another\n"
                       "program has open are shown without board information.")) {
    return 0;
  }
  ExpectPositionals(options, 0, 0, "");
  std::size_t found = 0;
  std::fputs(AdapterTable(&found).c_str(), stdout);
  return 0;
}

}  // namespace korlin::tools
