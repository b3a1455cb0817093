// The service configuration document carried by a start request, and its records.
//
// JSON keys are the member names matched without regard to letter case ("tagid" for Tagid,
// "tableData" for TableData); unknown keys are ignored, missing keys leave a member zero or
// empty, and a value of the wrong JSON type fails the whole document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "json/json.h"

namespace relay::entity {

// A platform object named by id and display name.
struct GeneralIDName {
  std::string ID;
  std::string Name;
  RELAY_FIELDS(ID, Name)
  RELAY_JSON_NAMED(ID, "id", Name, "name")
  friend bool operator==(const GeneralIDName&, const GeneralIDName&) = default;
};

// One monitored point: the platform tag behind point number Addr of type Type.
struct TagStruct {
  // 1 single point, 3 double point, 9 normalised value, 11 scaled value, 13 short float,
  // 15 integrated totals; others unused
  int64_t Type = 0;
  int64_t Addr = 0;         // point number; the wire address is Addr + 0x6201
  GeneralIDName Table;      // platform table; ID is the table id
  GeneralIDName TableData;  // platform record; ID is the record id
  GeneralIDName Tagid;      // platform tag; ID is the field name in the live data
  // Interrogation group: 1..16 for a group interrogation (monitored points), 1..4 for a counter
  // group request (integrated totals); 0 in none. Only the standard profile serves groups.
  int64_t Group = 0;
  // Full scale of a normalised value in the standard profile: the platform value that is sent
  // as the largest fraction. Zero (absent), negative or not finite: kDefaultScale.
  double Scale = 0;
  static constexpr double kDefaultScale = 32767;
  double FullScale() const;
  // Standard profile, measured values (9, 11, 13): the band a value must leave, since the value
  // last sent spontaneously, before it is sent again; absolute in the platform's units, or in
  // percent of FullScale. Zero (absent), negative or not finite: the type's iec104.deadband.
  double Deadband = 0;
  double DeadbandPercent = 0;
  // Standard profile, measured values: the period of cyclic transmission in seconds. Zero
  // (absent), negative or not finite: the type's iec104.cycle.
  double Cycle = 0;
  // The absolute band of the point, or a negative number when the point sets none.
  double Band() const;
  RELAY_FIELDS(Type, Addr, Table, TableData, Tagid, Group)
  RELAY_JSON_NAMED(Type, "type", Addr, "addr", Table, "table", TableData, "tableData", Tagid, "tagid", Group, "group",
                   Scale, "scale,omitempty", Deadband, "deadband,omitempty", DeadbandPercent,
                   "deadbandPercent,omitempty", Cycle, "cycle,omitempty")
  friend bool operator==(const TagStruct&, const TagStruct&) = default;
};

// One command point: the platform command behind point number Addr of type Type.
struct CommandStruct {
  // 45 single command, 46 double command (also when absent), 47 regulating step, 48 to 50
  // set-points (normalised, scaled, short float), 51 bitstring; the time-tagged types 58 to 64
  // name the same points as 45 to 51. A point of type N also takes N's time-tagged form.
  int64_t Type = 0;
  int64_t Addr = 0;  // point number; the wire address is Addr + 0x6001
  GeneralIDName Table;
  GeneralIDName TableData;
  GeneralIDName CommandName;  // Name is the command the platform runs
  // "required": an execute only after a select of the same connection; "optional" or absent:
  // an execute without a select runs directly.
  std::string Select;
  // Full scale of a normalised set-point: the engineering value of NVA 32767. Zero (absent),
  // negative or not finite: kDefaultScale.
  double Scale = 0;
  static constexpr double kDefaultScale = 32767;
  double FullScale() const;
  // The type without time tag that this point serves (45..51), or the type as written when it is
  // no command type.
  int64_t PlainType() const;
  bool SelectRequired() const { return Select == kSelectRequired; }
  static constexpr const char* kSelectRequired = "required";
  static constexpr const char* kSelectOptional = "optional";
  RELAY_FIELDS(Type, Addr, Table, TableData, CommandName)
  RELAY_JSON_NAMED(Type, "type", Addr, "addr", Table, "table", TableData, "tableData", CommandName, "commandName",
                   Select, "select,omitempty", Scale, "scale,omitempty")
  friend bool operator==(const CommandStruct&, const CommandStruct&) = default;
};

// The command type without time tag of a command type identification: 58..64 give 45..51, 45..51
// themselves; 0 for any other type.
int64_t PlainCommandType(int64_t type);

// The points of one ASDU common address.
struct SettingStruct {
  int64_t Rtu = 0;
  std::vector<TagStruct> Tags;
  std::vector<CommandStruct> Commands;
  RELAY_FIELDS(Rtu, Tags, Commands)
  RELAY_JSON_NAMED(Rtu, "rtu", Tags, "tags", Commands, "commands")
};

struct ReceiveConfig {
  int64_t Port = 0;    // TCP port on all local addresses; 0 lets the system pick
  int64_t Expire = 0;  // kept in the record; nothing depends on it
  std::vector<SettingStruct> Setting;
  // "compatible" or "standard" for this instance; empty leaves iec104.profile in force.
  std::string Profile;
  RELAY_FIELDS(Port, Expire, Setting, Profile)
  RELAY_JSON_NAMED(Port, "port", Expire, "expire", Setting, "setting", Profile, "profile")
};

// Decodes the configuration document; the error is the JSON decoder's, or for a command point
// whose "select" is neither "required" nor "optional":
// "command point rtu=1 addr=3: select \"always\" is neither required nor optional".
Result<ReceiveConfig> DecodeReceiveConfig(std::string_view document);

}  // namespace relay::entity
