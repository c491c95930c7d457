// SPDX-License-Identifier: MIT

#include "hub/web/state_json.h"

#include "tools/device.h"
#include "tools/report.h"

namespace korlin::hub::web {

double BitsPerSecond(const tools::BusTiming& timing) {
  const unsigned prescaler = (timing.btr0 & 0x3F) + 1u;
  const unsigned quanta = 1u + ((timing.btr1 & 0x0F) + 1u) + (((timing.btr1 >> 4) & 0x07) + 1u);
  return 16e6 / (2.0 * prescaler * quanta);
}

nlohmann::json AdaptersJson(const std::vector<AdapterSnapshot>& adapters) {
  nlohmann::json list = nlohmann::json::array();
  for (const AdapterSnapshot& a : adapters) {
    nlohmann::json item = {{"device", a.device}, {"present", a.present}, {"returns", a.returns}};
    if (a.board.channelCount != 0 || a.board.firmwareVersion != 0) {
      item["serial"] = tools::FieldText(a.board.serialNumber, sizeof a.board.serialNumber);
      item["type"] = tools::FieldText(a.board.hardwareType, sizeof a.board.hardwareType);
      item["firmware"] = tools::VersionText(a.board.firmwareVersion);
      item["hardware"] = tools::VersionText(a.board.hardwareVersion);
      item["driver"] = tools::VersionText(a.board.driverVersion);
      item["interface"] = tools::VersionText(a.board.interfaceVersion);
      item["channels"] = a.board.channelCount;
    }
    list.push_back(item);
  }
  return list;
}

nlohmann::json ChannelJson(const ChannelSnapshot& c) {
  const tools::ChannelSetup& setup = c.settings.setup;
  nlohmann::json item = {
      {"index", c.index},
      {"name", c.name},
      {"device", c.settings.ref.device},
      {"channel", c.settings.ref.channel},
      {"available", c.available},
      {"started", c.started},
      {"bitrate", tools::TimingText(setup.timing)},
      {"bps", BitsPerSecond(setup.timing)},
      {"listenOnly", setup.listenOnly},
      {"readOnly", c.settings.readOnly},
      {"configurable", c.settings.configurable && !c.settings.readOnly},
      {"subscribers", c.subscribers},
      {"rx", c.counters.rxFrames},
      {"tx", c.counters.txFrames},
      {"refused", c.counters.txRefused},
      {"statusReports", c.counters.statusReports},
  };
  if (c.statusKnown) {
    item["state"] = tools::ControllerStateText(c.status);
    item["mode"] = tools::ModeText(c.status.mode);
    item["rxErrors"] = c.status.rxErrorCounter;
    item["txErrors"] = c.status.txErrorCounter;
    item["busLoad"] = c.status.busLoad;
  }
  return item;
}

nlohmann::json RecordingJson(const RecordingStatus& s) {
  return {{"running", s.running}, {"events", s.events},         {"lost", s.lost},
          {"limit", s.limit},     {"started", s.startedMicros}, {"stopped", s.stoppedMicros}};
}

std::string JsonText(const nlohmann::json& value) {
  return value.dump(/*indent=*/-1, /*indent_char=*/' ', /*ensure_ascii=*/false,
                    nlohmann::json::error_handler_t::replace);
}

}  // namespace korlin::hub::web
