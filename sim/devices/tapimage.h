// A tape medium in the SIMH .tap format, read and written in place on a
// BlockStore. Each object on the tape is either a record (32-bit
// little-endian byte count, the data padded to an even length, the count
// again) or a tape mark (a count of 0). A count of 0xFFFFFFFF, the end of
// the store, or an object that does not fit the store ends the recorded
// data. Bit 31 of a count marks a record that was recorded bad.
//
// The position is the number of objects (records and tape marks) between
// the beginning of the tape and the head: the logical block address that
// READ POSITION reports and LOCATE seeks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/devices/devices.h"

namespace sim {

constexpr std::uint32_t kTapMark = 0;
constexpr std::uint32_t kTapEndOfMedium = 0xFFFFFFFF;
constexpr std::uint32_t kTapBadFlag = 0x80000000;
constexpr std::uint32_t kTapLengthMask = 0x7FFFFFFF;

// What the head met.
enum class TapeEvent {
    None,             // the operation completed as asked
    Record,           // a data record (ReadRecord, StepForward/StepBackward)
    Mark,             // a tape mark
    BadRecord,        // a record recorded bad; the head passed it
    EndOfData,        // nothing recorded beyond the head
    BeginningOfTape,  // backward motion reached the beginning
    EndOfMedium,      // a write did not fit the store
    Corrupt,          // a count whose twin does not match, or a failed read
};

struct SpaceResult {
    TapeEvent stop = TapeEvent::None;  // None: the whole count was spaced
    std::uint32_t done = 0;            // objects of the asked kind passed
};

class TapeMedium {
public:
    explicit TapeMedium(BlockStore& store) : store_(store) {}

    // Reads the next object and moves past it. For a record (good or bad),
    // *length is its byte count; a good record's first min(length,
    // capacity) bytes land in buffer (a bad one's data is not delivered). A
    // mark sets *length to 0. EndOfData and Corrupt do not move the head.
    TapeEvent ReadRecord(std::uint8_t* buffer, std::size_t capacity, std::uint32_t* length);

    // Writes at the head, which ends the recorded data after what was
    // written (what followed is lost, as on a tape). EndOfMedium when the
    // store cannot hold it, or for a length that the format cannot carry
    // (0, or bit 31 set); the head does not move then.
    TapeEvent WriteRecord(const std::uint8_t* data, std::uint32_t length);
    TapeEvent WriteMark();
    // Ends the recorded data at the head (ERASE). None, or EndOfMedium when
    // the store refuses the write.
    TapeEvent Erase();

    // Moves over count objects of one kind, forward (count > 0) or backward
    // (count < 0). Spacing records stops at a tape mark, which is crossed
    // (the head ends past it in the direction of motion) and not counted.
    // Spacing marks passes records and stops at the end of data or the
    // beginning of the tape.
    SpaceResult SpaceRecords(std::int64_t count);
    SpaceResult SpaceMarks(std::int64_t count);
    // Moves to the end of the recorded data. None, or Corrupt.
    TapeEvent SpaceToEndOfData();

    void Rewind()
    {
        offset_ = 0;
        position_ = 0;
    }
    // Moves to object number `position` from the beginning; EndOfData (the
    // head then at the end of data) when fewer objects are recorded.
    TapeEvent Locate(std::uint64_t position);

    std::uint64_t Position() const { return position_; }
    std::uint64_t ByteOffset() const { return offset_; }
    bool AtBeginning() const { return offset_ == 0; }
    bool AtEndOfData();

    // One object forward or backward without reading data. *length (may be
    // null) gets a record's count.
    TapeEvent StepForward(std::uint32_t* length = nullptr);
    TapeEvent StepBackward(std::uint32_t* length = nullptr);

private:
    bool ReadWord(std::uint64_t offset, std::uint32_t* value);
    // Classifies the object at the head; *size is its size in the image.
    TapeEvent Peek(std::uint32_t* word, std::uint64_t* size);
    TapeEvent WriteObject(const std::uint8_t* data, std::uint32_t length);

    BlockStore& store_;
    std::uint64_t offset_ = 0;    // byte offset of the head in the image
    std::uint64_t position_ = 0;  // objects before the head
};

// Total bytes an object of `length` takes in the image (marks: 4).
constexpr std::uint64_t TapObjectBytes(std::uint32_t length)
{
    return length == 0 ? 4 : 8 + (static_cast<std::uint64_t>(length) + 1) / 2 * 2;
}

}  // namespace sim
