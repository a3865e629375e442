/*
 * Runs scripted SCSI request sequences through the loaded driver against a CD-ROM or a disk and
 * prints what comes back as lines of key=value text. Each scenario loads the driver, prints the
 * load result, gives up early if no device is present or the capacity is unusable, then issues its
 * requests through Execute. A true return says that the script reached its end, not that its steps
 * succeeded: their results are in the printed lines. Helpers share one static data buffer, so a
 * result must be used before the next request overwrites it. The disk scenario overwrites every
 * block of the disk.
 */
#include "metal/scenarios.h"

#include <initializer_list>

#include "frame/driver.h"
#include "metal/hw.h"

namespace metal {
namespace {

constexpr ULONG kChunk = 65536;
alignas(16) UCHAR buffer[kChunk];
alignas(16) UCHAR second[kChunk];

// 64-bit FNV-1a. The state carries over from one Add to the next, so the result depends on the
// byte stream alone and not on how it was split into requests.
struct Fnv {
    std::uint64_t h = 0xcbf29ce484222325ull;
    void Add(const UCHAR* data, ULONG n)
    {
        for (ULONG i = 0; i < n; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
    }
};

void Kv(const char* key, std::uint32_t value, int digits = 2)
{
    Print(" ");
    Print(key);
    Print("=");
    PrintHex(value, digits);
}

void KvDec(const char* key, std::uint64_t value)
{
    Print(" ");
    Print(key);
    Print("=");
    PrintDec(value);
}

void HexData(const UCHAR* data, ULONG n)
{
    Print(" data=");
    for (ULONG i = 0; i < n; ++i) PrintHex(data[i], 2);
}

// Leaves the line open so that the caller can append fields of its own; the caller must print the
// newline.
void Step(const char* name, const Request& r)
{
    Print("STEP ");
    Print(name);
    Kv("status", r.srb.SrbStatus);
    Kv("scsi", r.srb.ScsiStatus);
    KvDec("length", r.srb.DataTransferLength);
}

// A 10-byte READ, WRITE or VERIFY of n blocks at lba.
void Cdb10(UCHAR* cdb, UCHAR opcode, std::uint32_t lba, std::uint32_t n)
{
    // Bytes 2 to 5 take the block address and bytes 7 and 8 the count, high byte first: lba
    // 0x12345 with n 128 gives 00 01 23 45 and 00 80. The count has 16 bits, so n must stay below
    // 65536.
    const UCHAR bytes[10] = {opcode, 0, static_cast<UCHAR>(lba >> 24), static_cast<UCHAR>(lba >> 16),
                             static_cast<UCHAR>(lba >> 8), static_cast<UCHAR>(lba), 0,
                             static_cast<UCHAR>(n >> 8), static_cast<UCHAR>(n), 0};
    for (int i = 0; i < 10; ++i) cdb[i] = bytes[i];
}

std::uint32_t Be32(const UCHAR* p)
{
    // The top byte is widened before its shift because a promoted int would have 0x80 and above
    // shifted into its sign bit. Bytes 00 00 08 00 give 2048.
    return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

void PrintLoad(const LoadOutcome& load)
{
    AdapterRecord* a = Adapter();
    Print("LOAD");
    Kv("find", load.find_adapter, 1);
    Kv("mode", a->TransferMode, 1);
    Kv("noint", a->NoInterrupt, 1);
    Kv("irq", Config().BusInterruptLevel);
    Kv("present", a->DevicePresent, 1);
    Kv("atapi", a->DeviceIsAtapi, 1);
    Kv("socket", a->ControllerSocket);
    Kv("word0", IdentifyWord(a, 0), 4);
    Kv("drq", a->InterruptDrq, 1);
    KvDec("blocksize", a->BlockSize);
    KvDec("cylinders", IdentifyWord(a, 1));
    KvDec("heads", IdentifyWord(a, 3));
    KvDec("sectors", IdentifyWord(a, 6));
    Kv("lba", (IdentifyWord(a, 49) >> 9) & 1, 1);
    KvDec("multiple", a->MultipleBlockCount);
    Print("\n");
}

// Sends one CDB of at most 16 bytes and prints its whole line. The data stays in buffer for the
// caller, and length must not exceed kChunk.
UCHAR Simple(Request& r, const char* name, std::initializer_list<UCHAR> cdb, ULONG length,
             ULONG flags, bool show_data)
{
    UCHAR bytes[16] = {};
    UCHAR n = 0;
    for (UCHAR b : cdb) bytes[n++] = b;
    // Cleared first so that bytes the device does not deliver read as zero instead of as an
    // earlier answer.
    for (ULONG i = 0; i < length && i < kChunk; ++i) buffer[i] = 0;
    const UCHAR status = Execute(r, bytes, n, length ? buffer : nullptr, length, flags);
    Step(name, r);
    if (r.srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID || r.srb.ScsiStatus == SCSISTAT_CHECK_CONDITION) {
        Kv("key", r.sense[2] & 0xF, 1);
        Kv("asc", r.sense[12]);
    }
    // The length is read back from the SRB after completion, since the driver may have lowered it.
    // At most 96 bytes are shown, which keeps a 0x200-byte mode request to a short line.
    if (show_data) HexData(buffer, r.srb.DataTransferLength < 96 ? r.srb.DataTransferLength : 96);
    Print("\n");
    return status;
}

// TEST UNIT READY, then REQUEST SENSE when it reports a condition.
void TestUnitReady(const char* name)
{
    Request r;
    Simple(r, name, {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, 0, false);
    if (r.srb.SrbStatus != SRB_STATUS_SUCCESS) {
        Request s;
        Simple(s, "sense", {SCSIOP_REQUEST_SENSE, 0, 0, 0, 18, 0}, 18, SRB_FLAGS_DATA_IN, false);
        // These sense bytes arrived as the ordinary data of REQUEST SENSE, so they are in buffer
        // and not in the request's autosense area.
        Print("SENSE");
        Kv("key", buffer[2] & 0xF, 1);
        Kv("asc", buffer[12]);
        Kv("ascq", buffer[13]);
        Print("\n");
    }
}

std::uint32_t ReadCapacity(const char* name, std::uint32_t* block_length)
{
    Request r;
    Simple(r, name, {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, SRB_FLAGS_DATA_IN, true);
    *block_length = Be32(buffer + 4);
    // The device reports its last block address, hence the 1 added. The status is not looked at
    // here: callers reject a wrong block length, and a last address of 0xFFFFFFFF wraps to 0,
    // which they reject as well.
    return Be32(buffer) + 1;
}

// Reads blocks [0, blocks) with READ(10) or READ(6) in 64 KiB requests.
void ReadAll(const char* name, bool six, std::uint32_t blocks, std::uint32_t block_length)
{
    Fnv hash;
    // 32 blocks of 2048 bytes. The block length must be nonzero and no larger than kChunk, or the
    // division fails or the loop stops advancing; callers check it first.
    const std::uint32_t per = kChunk / block_length;
    UCHAR status = SRB_STATUS_SUCCESS;
    std::uint32_t failed_at = 0xFFFFFFFF;
    for (std::uint32_t lba = 0; lba < blocks; lba += per) {
        // The last request is cut to what remains: 70 blocks of 2048 bytes go out as 32, 32 and 6.
        const std::uint32_t n = (blocks - lba < per) ? blocks - lba : per;
        UCHAR cdb10[10];
        Cdb10(cdb10, SCSIOP_READ10, lba, n);
        // READ(6) has 21 address bits and a one-byte count, in which 0 would mean 256 blocks. The
        // 32 blocks used for a CD fit.
        UCHAR cdb6[6] = {SCSIOP_READ6, static_cast<UCHAR>((lba >> 16) & 0x1F), static_cast<UCHAR>(lba >> 8),
                         static_cast<UCHAR>(lba), static_cast<UCHAR>(n), 0};
        Request r;
        Execute(r, six ? cdb6 : cdb10, six ? 6 : 10, buffer, n * block_length, SRB_FLAGS_DATA_IN);
        if (r.srb.SrbStatus != SRB_STATUS_SUCCESS) {
            status = r.srb.SrbStatus;
            failed_at = lba;
            break;
        }
        // Only completed requests are hashed, so after a failure the hash covers the blocks before
        // failed_at. Full runs of both read forms over the same data give equal hashes.
        hash.Add(buffer, n * block_length);
    }
    Print("STEP ");
    Print(name);
    Kv("status", status);
    KvDec("blocks", blocks);
    Print(" hash=");
    PrintHex64(hash.h);
    if (failed_at != 0xFFFFFFFF) KvDec("failed_at", failed_at);
    Print("\n");
}

// The 6-byte form has a single byte for the allocation length, so length must be at most 255
// there; the 10-byte form carries 0x200 as 02 00.
void ModeSense(const char* name, bool six, UCHAR page, ULONG length)
{
    Request r;
    if (six)
        Simple(r, name, {SCSIOP_MODE_SENSE6, 0, page, 0, static_cast<UCHAR>(length), 0}, length,
               SRB_FLAGS_DATA_IN, true);
    else
        Simple(r, name, {SCSIOP_MODE_SENSE10, 0, page, 0, 0, 0, 0, static_cast<UCHAR>(length >> 8),
                         static_cast<UCHAR>(length), 0},
               length, SRB_FLAGS_DATA_IN, true);
}

void BusReset(const char* name)
{
    Request r;
    ExecuteFunction(r, SRB_FUNCTION_RESET_BUS);
    Print("STEP ");
    Print(name);
    Kv("status", r.srb.SrbStatus);
    // The driver's reset handler logs an error when HwResetBus fails, so the log count is shown
    // beside the status.
    KvDec("errorlog", ErrorLogEntries());
    Print("\n");
}

}  // namespace

std::uint32_t PatternWord(std::uint32_t seed, std::uint32_t lba, std::uint32_t index)
{
    // All arithmetic wraps at 32 bits, and the products are formed before the XORs. Adding 1 keeps
    // block 0 and word 0 from contributing nothing: with all three arguments 0, x starts as
    // 0x85EBCA77 ^ 0xC2B2AE3D = 0x4759644A. The host checks the image against the same words, so
    // both sides must change together.
    std::uint32_t x = seed * 2654435761u ^ (lba + 1) * 2246822519u ^ (index + 1) * 3266489917u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

bool RunCdScenario(const ScenarioContext& context)
{
    const LoadOutcome load = LoadDriver(context.options, context.settings);
    PrintLoad(load);
    if (!Adapter()->DevicePresent) return false;
    // A drive may report a unit attention or not be ready at first. Several tries let such
    // conditions be reported and cleared before the later steps.
    for (int i = 0; i < 3; ++i) TestUnitReady("tur-start");
    Request r;
    Simple(r, "inquiry", {SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, 36, SRB_FLAGS_DATA_IN, true);
    Print("INQUIRYVERSION");
    Kv("saved", Adapter()->InquiryVersionByte);
    Print("\n");
    TestUnitReady("tur");
    Simple(r, "requestsense", {SCSIOP_REQUEST_SENSE, 0, 0, 0, 18, 0}, 18, SRB_FLAGS_DATA_IN, true);
    std::uint32_t block_length = 0;
    const std::uint32_t blocks = ReadCapacity("readcap", &block_length);
    if (block_length != 2048 || blocks == 0) return false;
    ReadAll("read10", false, blocks, block_length);
    ReadAll("read6", true, blocks, block_length);
    ModeSense("modesense6-01", true, 0x01, 0xFC);
    ModeSense("modesense6-2a", true, 0x2A, 0xFC);
    ModeSense("modesense10-01", false, 0x01, 0x200);
    ModeSense("modesense10-2a", false, 0x2A, 0x200);

    // READ CD of user data compared with READ(10) of the same blocks.
    const std::uint32_t n = blocks < 16 ? blocks : 16;
    // Byte 9 = 0x10 asks for the user data alone, without sync, headers or error correction, so
    // each sector is 2048 bytes as with READ(10).
    UCHAR readcd[12] = {SCSIOP_READ_CD, 0, 0, 0, 0, 0, 0, 0, static_cast<UCHAR>(n), 0x10, 0, 0};
    // Goes to the second buffer so that the READ(10) below does not overwrite it.
    // StartPacketCommand takes the length of a READ CD from the port driver's request record,
    // capped by the SRB's, so this also exercises that path.
    Execute(r, readcd, 12, second, n * 2048, SRB_FLAGS_DATA_IN);
    Step("readcd", r);
    UCHAR read10[10] = {SCSIOP_READ10, 0, 0, 0, 0, 0, 0, 0, static_cast<UCHAR>(n), 0};
    Request q;
    Execute(q, read10, 10, buffer, n * 2048, SRB_FLAGS_DATA_IN);
    bool same = q.srb.SrbStatus == SRB_STATUS_SUCCESS;
    for (ULONG i = 0; same && i < n * 2048; ++i) same = buffer[i] == second[i];
    Kv("match", same ? 1 : 0, 1);
    Print("\n");

    BusReset("reset");
    for (int i = 0; i < 2; ++i) TestUnitReady("tur-after-reset");
    ReadAll("read10-after-reset", false, blocks < 64 ? blocks : 64, block_length);

    // 0x02 in byte 4 sets the load/eject bit with the start bit clear, which ejects. It comes last
    // because no medium is left to read afterwards.
    Simple(r, "eject", {SCSIOP_START_STOP_UNIT, 0, 0, 0, 0x02, 0}, 0, 0, false);
    TestUnitReady("tur-ejected");
    return true;
}

bool RunCdChangeScenario(const ScenarioContext& context)
{
    const LoadOutcome load = LoadDriver(context.options, context.settings);
    PrintLoad(load);
    if (!Adapter()->DevicePresent) return false;
    for (int i = 0; i < 3; ++i) TestUnitReady("tur-start");
    Print("CHANGE-MEDIUM\n");
    // Poll until the host has changed the medium and the drive reports it.
    for (int i = 0; i < 300; ++i) {
        Request r;
        UCHAR tur[6] = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
        // Execute is called directly so that polls that succeed print nothing.
        Execute(r, tur, 6, nullptr, 0, 0);
        if (r.srb.SrbStatus != SRB_STATUS_SUCCESS) {
            Step("tur-change", r);
            Print("\n");
            Request s;
            Simple(s, "sense-change", {SCSIOP_REQUEST_SENSE, 0, 0, 0, 18, 0}, 18, SRB_FLAGS_DATA_IN, false);
            Print("SENSE");
            Kv("key", buffer[2] & 0xF, 1);
            Kv("asc", buffer[12]);
            Kv("ascq", buffer[13]);
            Print("\n");
            // Key 6 is UNIT ATTENTION, the sign of a changed medium. Other conditions, such as not
            // ready while the tray is empty, are printed and polling goes on.
            if ((buffer[2] & 0xF) == 0x6) break;
        }
        // 300 polls 100 ms apart wait about 30 seconds; when they run out, the steps below are
        // still carried out.
        StallUs(100000);
    }
    TestUnitReady("tur-after-change");
    std::uint32_t block_length = 0;
    const std::uint32_t blocks = ReadCapacity("readcap-after-change", &block_length);
    if (block_length != 2048 || blocks == 0) return false;
    ReadAll("read10-after-change", false, blocks, block_length);
    return true;
}

bool RunDiskScenario(const ScenarioContext& context)
{
    const LoadOutcome load = LoadDriver(context.options, context.settings);
    PrintLoad(load);
    if (!Adapter()->DevicePresent) return false;
    Request r;
    Simple(r, "inquiry", {SCSIOP_INQUIRY, 0, 0, 0, 36, 0}, 36, SRB_FLAGS_DATA_IN, true);
    Simple(r, "modesense6", {SCSIOP_MODE_SENSE6, 0, 0x3F, 0, 64, 0}, 64, SRB_FLAGS_DATA_IN, true);
    std::uint32_t block_length = 0;
    const std::uint32_t blocks = ReadCapacity("readcap", &block_length);
    // The loops below count on 128 words of 4 bytes per block, so another block length ends the
    // run before anything is written.
    if (block_length != 512 || blocks == 0) return false;
    TestUnitReady("tur");

    const std::uint32_t per = kChunk / 512;
    UCHAR status = SRB_STATUS_SUCCESS;
    for (std::uint32_t lba = 0; lba < blocks && status == SRB_STATUS_SUCCESS; lba += per) {
        const std::uint32_t n = (blocks - lba < per) ? blocks - lba : per;
        auto* words = reinterpret_cast<std::uint32_t*>(buffer);
        // Every block gets words of its own address, so data that lands in the wrong block shows
        // up as a mismatch. Word 5 of the request's block 3 is at index 389.
        for (std::uint32_t b = 0; b < n; ++b)
            for (std::uint32_t i = 0; i < 128; ++i) words[b * 128 + i] = PatternWord(context.seed, lba + b, i);
        UCHAR cdb[10];
        Cdb10(cdb, SCSIOP_WRITE10, lba, n);
        Execute(r, cdb, 10, buffer, n * 512, SRB_FLAGS_DATA_OUT);
        status = r.srb.SrbStatus;
        if (status != SRB_STATUS_SUCCESS) {
            Print("NOTE write failed");
            KvDec("lba", lba);
            Print("\n");
        }
    }
    Print("STEP write10");
    Kv("status", status);
    KvDec("blocks", blocks);
    Print("\n");

    std::uint32_t mismatches = 0;
    status = SRB_STATUS_SUCCESS;
    for (std::uint32_t lba = 0; lba < blocks && status == SRB_STATUS_SUCCESS; lba += per) {
        const std::uint32_t n = (blocks - lba < per) ? blocks - lba : per;
        UCHAR cdb[10];
        Cdb10(cdb, SCSIOP_READ10, lba, n);
        Execute(r, cdb, 10, buffer, n * 512, SRB_FLAGS_DATA_IN);
        status = r.srb.SrbStatus;
        const auto* words = reinterpret_cast<const std::uint32_t*>(buffer);
        // Data of a failed read is not compared, so zero mismatches proves the pattern only
        // together with a success status.
        for (std::uint32_t b = 0; status == SRB_STATUS_SUCCESS && b < n; ++b)
            for (std::uint32_t i = 0; i < 128; ++i)
                if (words[b * 128 + i] != PatternWord(context.seed, lba + b, i)) ++mismatches;
    }
    Print("STEP read10");
    Kv("status", status);
    KvDec("mismatches", mismatches);
    Print("\n");

    // Checks 64 blocks from address 0 on the device itself; no data is transferred, hence the null
    // buffer.
    UCHAR verify[10] = {SCSIOP_VERIFY10, 0, 0, 0, 0, 0, 0, 0, 64, 0};
    Execute(r, verify, 10, nullptr, 0, 0);
    Step("verify", r);
    Print("\n");

    BusReset("reset");
    UCHAR again[10] = {SCSIOP_READ10, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    Execute(r, again, 10, buffer, 4096, SRB_FLAGS_DATA_IN);
    bool same = r.srb.SrbStatus == SRB_STATUS_SUCCESS;
    const auto* words = reinterpret_cast<const std::uint32_t*>(buffer);
    // Eight blocks from address 0 are compared as one run of words: i = 300 is word 44 of block 2.
    for (std::uint32_t i = 0; same && i < 8 * 128; ++i) same = words[i] == PatternWord(context.seed, i / 128, i % 128);
    Step("read-after-reset", r);
    Kv("match", same ? 1 : 0, 1);
    Print("\n");
    return true;
}

}  // namespace metal
