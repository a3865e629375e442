/*
 * Builds .tap images and moves a head through them. An object is a filemark, which is one
 * little-endian count word, or a record, which has the same count before and after its data so
 * that it can be crossed in both directions. Peek classifies the object at the head, and
 * StepForward and ReadRecord rely on it before they move; StepBackward starts from the trailing
 * count. offset_ in bytes and position_ in objects must change together, and a step that fails
 * changes neither. Each write ends the data behind it, so recording in the middle of a tape drops
 * what followed.
 */
#include "sim/devices/tapimage.h"

#include <cstring>

namespace sim {

namespace {

void PutLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t GetLe32(const std::uint8_t* p)
{
    // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 does not
    // fit a signed int.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void AppendObject(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::uint32_t length)
{
    const std::size_t at = out.size();
    // Zero-filling gives any padding between the data and the trailing count a defined value.
    out.resize(at + TapObjectBytes(length), 0);
    PutLe32(&out[at], length);
    // A zero length is a filemark: one word, with no data to copy and no trailing count. WriteMark
    // passes a null pointer and depends on this return.
    if (length == 0) return;
    std::memcpy(&out[at + 4], data, length);
    PutLe32(&out[out.size() - 4], length);
}

}  // namespace

std::vector<std::uint8_t> MakeTapImage(const std::vector<std::vector<std::uint8_t>>& records_and_marks)
{
    std::vector<std::uint8_t> image;
    // An empty entry becomes a filemark. No end-of-medium word is added, because the end of the
    // store also ends the data.
    for (const auto& object : records_and_marks)
        AppendObject(image, object.data(), static_cast<std::uint32_t>(object.size()));
    return image;
}

bool TapeMedium::ReadWord(std::uint64_t offset, std::uint32_t* value)
{
    std::uint8_t bytes[4];
    // False means either out of range or a failed read; callers that must tell them apart check
    // the range first.
    if (offset + 4 > store_.Size() || !store_.Read(offset, bytes, 4)) return false;
    *value = GetLe32(bytes);
    return true;
}

// Classifies the object at the head without moving it. word and size are both set only for Mark,
// Record and BadRecord.
TapeEvent TapeMedium::Peek(std::uint32_t* word, std::uint64_t* size)
{
    // Fewer than 4 bytes left, or the end-of-medium count: nothing more recorded.
    if (offset_ + 4 > store_.Size()) return TapeEvent::EndOfData;
    if (!ReadWord(offset_, word)) return TapeEvent::Corrupt;
    // The two special words are tested before the mask below, which would otherwise treat them as
    // record lengths.
    if (*word == kTapEndOfMedium) return TapeEvent::EndOfData;
    if (*word == kTapMark) {
        *size = 4;
        return TapeEvent::Mark;
    }
    *size = TapObjectBytes(*word & kTapLengthMask);
    // The trailing count must equal the whole first word, flag included. A 512-byte record takes
    // 520 bytes, so its trailer is read at 516.
    std::uint32_t trailer = 0;
    if (offset_ + *size > store_.Size() || !ReadWord(offset_ + *size - 4, &trailer) || trailer != *word)
        return TapeEvent::Corrupt;
    return (*word & kTapBadFlag) ? TapeEvent::BadRecord : TapeEvent::Record;
}

TapeEvent TapeMedium::StepForward(std::uint32_t* length)
{
    std::uint32_t word = 0;
    std::uint64_t size = 0;
    const TapeEvent event = Peek(&word, &size);
    // Only a complete object moves the head; end of data and damage leave it in place.
    if (event == TapeEvent::Mark || event == TapeEvent::Record || event == TapeEvent::BadRecord) {
        offset_ += size;
        ++position_;
        if (length) *length = word & kTapLengthMask;
    }
    return event;
}

TapeEvent TapeMedium::StepBackward(std::uint32_t* length)
{
    if (offset_ == 0) return TapeEvent::BeginningOfTape;
    std::uint32_t word = 0;
    // The head never passes an end-of-medium word, so finding one behind it means the image is
    // damaged.
    if (offset_ < 4 || !ReadWord(offset_ - 4, &word) || word == kTapEndOfMedium) return TapeEvent::Corrupt;
    if (word == kTapMark) {
        offset_ -= 4;
        --position_;
        if (length) *length = 0;
        return TapeEvent::Mark;
    }
    const std::uint64_t size = TapObjectBytes(word & kTapLengthMask);
    std::uint32_t header = 0;
    // The size test keeps the subtraction from going below 0, and the leading count must agree
    // with the trailing one.
    if (size > offset_ || !ReadWord(offset_ - size, &header) || header != word) return TapeEvent::Corrupt;
    offset_ -= size;
    --position_;
    if (length) *length = word & kTapLengthMask;
    return (word & kTapBadFlag) ? TapeEvent::BadRecord : TapeEvent::Record;
}

TapeEvent TapeMedium::ReadRecord(std::uint8_t* buffer, std::size_t capacity, std::uint32_t* length)
{
    std::uint32_t word = 0;
    std::uint64_t size = 0;
    const TapeEvent event = Peek(&word, &size);
    // Returns with *length unset and the head unmoved.
    if (event == TapeEvent::EndOfData || event == TapeEvent::Corrupt) return event;
    *length = word & kTapLengthMask;
    // The data of a bad record is not copied, although the head still passes over it.
    if (event == TapeEvent::Record) {
        // Copies no more than the buffer holds, while *length keeps the full size; TapeDrive
        // detects an overlong record from that.
        const std::size_t n = *length < capacity ? *length : capacity;
        if (n > 0 && !store_.Read(offset_ + 4, buffer, n)) return TapeEvent::Corrupt;
    }
    offset_ += size;
    ++position_;
    return event;
}

TapeEvent TapeMedium::WriteObject(const std::uint8_t* data, std::uint32_t length)
{
    std::vector<std::uint8_t> bytes;
    AppendObject(bytes, data, length);
    const std::size_t object_size = bytes.size();
    // The end-of-medium count after the object cuts off what was recorded
    // beyond it. A store that cannot grow may end less than 4 bytes after
    // the object: its end then ends the data just as well.
    bytes.resize(object_size + 4);
    PutLe32(&bytes[object_size], kTapEndOfMedium);
    if (!store_.Write(offset_, bytes.data(), bytes.size())) {
        // The object and its end word would have fitted, so the store itself failed and a shorter
        // write is no answer.
        if (offset_ + object_size + 4 <= store_.Size()) return TapeEvent::EndOfMedium;
        // With 522 bytes in a fixed store and a 520-byte object at 0, the end word does not fit.
        // The object alone does, and the 2 bytes left read as end of data.
        if (!store_.Write(offset_, bytes.data(), object_size)) return TapeEvent::EndOfMedium;
    }
    // Stops before the end-of-medium word, so the next write replaces it.
    offset_ += object_size;
    ++position_;
    return TapeEvent::None;
}

TapeEvent TapeMedium::WriteRecord(const std::uint8_t* data, std::uint32_t length)
{
    // A zero length would be recorded as a filemark, and the flag bit would mark the record as
    // bad.
    if (length == 0 || (length & kTapBadFlag)) return TapeEvent::EndOfMedium;
    return WriteObject(data, length);
}

TapeEvent TapeMedium::WriteMark()
{
    return WriteObject(nullptr, kTapMark);
}

TapeEvent TapeMedium::Erase()
{
    if (store_.ReadOnly()) return TapeEvent::EndOfMedium;
    std::uint8_t end[4];
    PutLe32(end, kTapEndOfMedium);
    // The head does not move, so a following read finds the end of data at once.
    if (store_.Write(offset_, end, sizeof end)) return TapeEvent::None;
    // A store that cannot grow and has fewer than 4 bytes left already ends the data here.
    return offset_ + 4 > store_.Size() ? TapeEvent::None : TapeEvent::EndOfMedium;
}

SpaceResult TapeMedium::SpaceRecords(std::int64_t count)
{
    SpaceResult result;
    const bool forward = count > 0;
    // Negated as unsigned, which holds even for the smallest 64-bit value: -5 gives 5. A count of
    // 0 skips the loop.
    const std::uint64_t want = forward ? static_cast<std::uint64_t>(count) : 0 - static_cast<std::uint64_t>(count);
    while (result.done < want) {
        const TapeEvent event = forward ? StepForward() : StepBackward();
        if (event == TapeEvent::Record || event == TapeEvent::BadRecord) {
            ++result.done;
            continue;
        }
        // A filemark stops the move with the head already past it, and it is not counted in done.
        result.stop = event;
        break;
    }
    return result;
}

SpaceResult TapeMedium::SpaceMarks(std::int64_t count)
{
    SpaceResult result;
    const bool forward = count > 0;
    const std::uint64_t want = forward ? static_cast<std::uint64_t>(count) : 0 - static_cast<std::uint64_t>(count);
    while (result.done < want) {
        const TapeEvent event = forward ? StepForward() : StepBackward();
        if (event == TapeEvent::Mark) {
            // Records crossed on the way are neither counted nor a reason to stop.
            ++result.done;
        } else if (event != TapeEvent::Record && event != TapeEvent::BadRecord) {
            result.stop = event;
            break;
        }
    }
    return result;
}

TapeEvent TapeMedium::SpaceToEndOfData()
{
    for (;;) {
        const TapeEvent event = StepForward();
        if (event == TapeEvent::EndOfData) return TapeEvent::None;
        if (event == TapeEvent::Corrupt) return event;
    }
}

TapeEvent TapeMedium::Locate(std::uint64_t position)
{
    // Back over a few objects, or from the beginning when that is shorter.
    if (position < position_ && position_ - position < position) {
        // From 100 to 90 takes 10 steps back, fewer than 90 from the start. For 20, 80 steps back
        // lose to a rewind and 20 forward.
        while (position_ > position) {
            const TapeEvent event = StepBackward();
            // Reaching the start early means position_ and the image disagree.
            if (event == TapeEvent::Corrupt || event == TapeEvent::BeginningOfTape) return TapeEvent::Corrupt;
        }
        return TapeEvent::None;
    }
    if (position < position_) Rewind();
    while (position_ < position) {
        const TapeEvent event = StepForward();
        // A target beyond the data leaves the head at the end of it.
        if (event == TapeEvent::EndOfData || event == TapeEvent::Corrupt) return event;
    }
    return TapeEvent::None;
}

bool TapeMedium::AtEndOfData()
{
    std::uint32_t word = 0;
    std::uint64_t size = 0;
    // A word that cannot be read counts as damage, so the answer is then false.
    return Peek(&word, &size) == TapeEvent::EndOfData;
}

}  // namespace sim
