// SPDX-License-Identifier: MIT
// korlinctl list: every device index that opens, with its board information.
// Discovery is the library's own business; the tool only tries each index
// and takes the interface path from where the adapters are published, where
// the system shows it (published_adapters.h). The entries left out there for
// safety are named with the reason.
#include <cstdio>

#include "korlin.h"
#include "tools/commands.h"
#include "tools/device.h"
#include "tools/published_adapters.h"
#include "tools/report.h"
#include "tools/table.h"

namespace korlin::tools {

std::string AdapterTable(std::size_t* found) {
  const PublishedAdapters published = ListPublishedAdapters();
  Table table({"device", "interface path", "driver", "hardware type", "serial number", "channels",
               "firmware"});
  *found = 0;
  for (std::uint32_t index = 0; index < kDeviceCount; ++index) {
    const bool listed = index < published.paths.size();
    const std::string path = listed ? published.paths[index] : "-";
    const std::string driver =
        listed && !published.drivers[index].empty() ? published.drivers[index] : "-";
    if (VCI_OpenDevice(kDeviceType, index, 0) != 1) {
      if (listed) table.AddRow({std::to_string(index), path, driver, UnopenedText(index)});
      continue;
    }
    BoardInfo info{};
    const bool answered = VCI_ReadBoardInfo(kDeviceType, index, &info) == 1;
    VCI_CloseDevice(kDeviceType, index);
    ++*found;
    if (!answered) {
      table.AddRow({std::to_string(index), path, driver, "(no board information)"});
      continue;
    }
    table.AddRow({std::to_string(index), path, driver,
                  FieldText(info.hardwareType, sizeof info.hardwareType),
                  FieldText(info.serialNumber, sizeof info.serialNumber),
                  std::to_string(info.channelCount), VersionText(info.firmwareVersion)});
  }
  if (table.Empty()) {
    const std::string where = published.place.empty() ? "" : " in " + published.place;
    return "no adapters found" + where + "\n" + published.ignoredText;
  }
  return table.Render() + published.ignoredText;
}

int RunList(const Arguments& args) {
  const CommandLine line(args, {},
                         {"list",
                          "Tries every device index from 0 to 31 and lists those that open, with\n"
                          "their interface path, the driver that published them (where the\n"
                          "device directory says so) and board information. An adapter that does\n"
                          "not open is shown with the reason: busy, with the program, pid and\n"
                          "user that hold it, or its driver not answering. Entries of the\n"
                          "device directory that another user could have placed or replaced are\n"
                          "not used, and are named with the reason."});
  if (line.HelpShown()) return 0;
  std::size_t found = 0;
  std::fputs(AdapterTable(&found).c_str(), stdout);
  return 0;
}

}  // namespace korlin::tools
