// SCSI data as a person reads it: operation codes, statuses, sense data,
// INQUIRY, READ CAPACITY and mode data (header, block descriptors, pages
// by name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/output.h"

namespace pcata {

std::string OpcodeName(std::uint8_t opcode);
std::string ScsiStatusName(std::uint8_t status);
// SRB status with its name; the autosense bit is shown as "(sense valid)".
std::string SrbStatusText(std::uint8_t srb_status);
std::string SrbStatusKey(std::uint8_t srb_status);  // "SUCCESS", "ERROR", ... for JSON
std::string SenseKeyText(std::uint8_t key);
std::string AscText(std::uint8_t asc, std::uint8_t ascq);
std::string DeviceTypeName(std::uint8_t type);
std::string ModePageName(std::uint8_t page);

struct SenseSummary {
    bool present = false;
    std::uint8_t key = 0, asc = 0, ascq = 0;
    bool filemark = false, eom = false, ili = false;
    bool information_valid = false;
    std::uint32_t information = 0;
};
SenseSummary SummariseSense(const std::uint8_t* data, std::size_t length);
// One line: "ILLEGAL REQUEST, 0x20/0x00 invalid command operation code".
std::string SenseLine(const SenseSummary& sense);

struct ScsiResult;
// One line for a request's outcome: its SRB and SCSI status and how much
// data moved ("READ(10): SRB status ..., 2048 of 2048 bytes").
std::string StatusLine(const std::string& name, const ScsiResult& result);

std::vector<Field> DecodeSense(const std::uint8_t* data, std::size_t length);
std::vector<Field> DecodeInquiry(const std::uint8_t* data, std::size_t length);
std::vector<Field> DecodeReadCapacity(const std::uint8_t* data, std::size_t length);
// ten_byte_header: the MODE SENSE(10) / MODE SELECT(10) form.
std::vector<Field> DecodeModeData(const std::uint8_t* data, std::size_t length, bool ten_byte_header);

}  // namespace pcata
