// Error and sense synthesis: a device error turned into SRB status, SCSI
// status and sense data, and the answer given without the device.
#include "frame/driver.h"

namespace {

// Fixed-format sense data, the bytes the driver writes.
constexpr ULONG SENSE_RESPONSE_CODE = 0;
constexpr ULONG SENSE_KEY_BYTE = 2;
constexpr ULONG SENSE_INFORMATION = 3;  // 4 bytes, big-endian
constexpr ULONG SENSE_INFORMATION_BYTES = 4;
constexpr ULONG SENSE_ADDITIONAL_LENGTH = 7;
constexpr ULONG SENSE_ASC = 12;
constexpr ULONG SENSE_ASCQ = 13;
constexpr ULONG SENSE_BYTES_WRITTEN = SENSE_ASCQ + 1;
constexpr UCHAR SENSE_CURRENT_VALID = 0xF0;  // valid bit with response code 0x70
constexpr UCHAR SENSE_CURRENT = 0x70;        // valid bit clear: no INFORMATION
constexpr UCHAR SENSE_FIXED_LENGTH = 0x0B;   // 18 bytes in all

// --- Packet device: the sense key in the error register's high nibble ---

struct PacketErrorAnswer {
    UCHAR ScsiStatus;
    UCHAR Result;
};

// Indexed by sense key. CHECK CONDITION leaves the sense data to the
// device, to be fetched by a later REQUEST SENSE. RECOVERED ERROR succeeds
// only through the status phase, which counts the data first; a request
// ending here with that key (an error register that changed since, or a
// data phase against the request's direction) has not got its data.
constexpr PacketErrorAnswer PacketErrorAnswers[16] = {
    {SCSISTAT_CHECK_CONDITION, SRB_STATUS_ERROR},  // 0 NO SENSE
    {SCSISTAT_GOOD, SRB_STATUS_ERROR},             // 1 RECOVERED ERROR
    {SCSISTAT_CHECK_CONDITION, SRB_STATUS_ERROR},  // 2 NOT READY
    {SCSISTAT_CHECK_CONDITION, SRB_STATUS_ERROR},  // 3 MEDIUM ERROR
    {SCSISTAT_CHECK_CONDITION, SRB_STATUS_ERROR},  // 4 HARDWARE ERROR
    {SCSISTAT_CHECK_CONDITION, SRB_STATUS_ERROR},  // 5 ILLEGAL REQUEST
    {SCSISTAT_CHECK_CONDITION, SRB_STATUS_ERROR},  // 6 UNIT ATTENTION
    {SCSISTAT_CHECK_CONDITION, SRB_STATUS_ERROR},  // 7 DATA PROTECT
    {SCSISTAT_CHECK_CONDITION, SRB_STATUS_ERROR},  // 8 BLANK CHECK
    {SCSISTAT_GOOD, SRB_STATUS_ERROR},             // 9 and above
    {SCSISTAT_GOOD, SRB_STATUS_ERROR},
    {SCSISTAT_GOOD, SRB_STATUS_ERROR},
    {SCSISTAT_GOOD, SRB_STATUS_ERROR},
    {SCSISTAT_GOOD, SRB_STATUS_ERROR},
    {SCSISTAT_GOOD, SRB_STATUS_ERROR},
    {SCSISTAT_GOOD, SRB_STATUS_ERROR},
};

// --- Disk: the driver builds the sense data from the ATA error bits ---

enum class DiskCondition : UCHAR {
    Any,
    Removable,
    // removable, and the error is GET MEDIA STATUS's: TEST UNIT READY, or the
    // media check before a sector command
    RemovableMediaStatus,
};

constexpr UCHAR NO_SENSE_DATA = 0xFF;

struct DiskErrorEntry {
    UCHAR Error;  // exactly one bit
    DiskCondition Condition;
    UCHAR ScsiStatus;
    UCHAR SenseKey;  // NO_SENSE_DATA: none written
    UCHAR Asc;
    UCHAR Result;
};

// The first row whose error and condition match wins; an error with no row
// (none or several bits) is a plain SRB_STATUS_ERROR.
constexpr DiskErrorEntry DiskErrorTable[] = {
    {ATA_ERROR_AMNF, DiskCondition::Any, SCSISTAT_GOOD, NO_SENSE_DATA, 0, SRB_STATUS_INVALID_REQUEST},
    {ATA_ERROR_NM, DiskCondition::Removable, SCSISTAT_CHECK_CONDITION, SENSE_NOT_READY,
     ASC_MEDIUM_NOT_PRESENT, SRB_STATUS_ERROR_WITH_SENSE},
    {ATA_ERROR_NM, DiskCondition::Any, SCSISTAT_GOOD, NO_SENSE_DATA, 0, SRB_STATUS_ERROR},
    {ATA_ERROR_ABRT, DiskCondition::Any, SCSISTAT_GOOD, NO_SENSE_DATA, 0, SRB_STATUS_ABORTED},
    {ATA_ERROR_MCR, DiskCondition::Removable, SCSISTAT_CHECK_CONDITION, SENSE_NOT_READY,
     ASC_MEDIUM_CHANGED, SRB_STATUS_ERROR_WITH_SENSE},
    {ATA_ERROR_MCR, DiskCondition::Any, SCSISTAT_GOOD, NO_SENSE_DATA, 0, SRB_STATUS_ERROR},
    {ATA_ERROR_IDNF, DiskCondition::Any, SCSISTAT_CHECK_CONDITION, SENSE_MEDIUM_ERROR, 0,
     SRB_STATUS_ERROR_WITH_SENSE},
    {ATA_ERROR_MC, DiskCondition::Removable, SCSISTAT_CHECK_CONDITION, SENSE_NOT_READY,
     ASC_MEDIUM_CHANGED, SRB_STATUS_ERROR_WITH_SENSE},
    {ATA_ERROR_MC, DiskCondition::Any, SCSISTAT_GOOD, NO_SENSE_DATA, 0, SRB_STATUS_ERROR},
    // WP in GET MEDIA STATUS, which is how a removable disk's TEST UNIT
    // READY runs and how its medium is checked before a write; UNC for an
    // error of a sector command.
    {ATA_ERROR_UNC, DiskCondition::RemovableMediaStatus, SCSISTAT_CHECK_CONDITION,
     SENSE_DATA_PROTECT, 0, SRB_STATUS_ERROR_WITH_SENSE},
    {ATA_ERROR_UNC, DiskCondition::Any, SCSISTAT_CHECK_CONDITION, SENSE_MEDIUM_ERROR, 0,
     SRB_STATUS_ERROR_WITH_SENSE},
    {ATA_ERROR_BBK, DiskCondition::Any, SCSISTAT_CHECK_CONDITION, SENSE_MEDIUM_ERROR, 0,
     SRB_STATUS_ERROR_WITH_SENSE},
};

bool ConditionHolds(DiskCondition condition, const AdapterRecord* adapter, const SCSI_REQUEST_BLOCK* Srb)
{
    switch (condition) {
    case DiskCondition::Any:
        return true;
    case DiskCondition::Removable:
        return DiskIsRemovable(adapter);
    case DiskCondition::RemovableMediaStatus:
        return DiskIsRemovable(adapter) &&
               (Srb->Cdb[0] == SCSIOP_TEST_UNIT_READY || !adapter->SectorCommandStarted);
    }
    return false;
}

// The INFORMATION field of a disk's sense data: the block where a sector
// command stopped, as the disk left it in its address registers. A command
// without a block address (GET MEDIA STATUS, the media commands, and the
// media check before a read or write) leaves the valid bit clear.
void WriteDiskErrorInformation(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    ULONG block = 0;
    const bool known = adapter->SectorCommandStarted != 0 && Srb->SenseInfoBuffer != nullptr &&
                       FailedBlockAddress(adapter, Srb, &block);
    WriteSenseInformation(Srb, known, block);
}

UCHAR MapDiskError(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb, UCHAR error)
{
    for (const DiskErrorEntry& entry : DiskErrorTable) {
        if (entry.Error != error || !ConditionHolds(entry.Condition, adapter, Srb)) continue;
        Srb->ScsiStatus = entry.ScsiStatus;
        if (entry.SenseKey == NO_SENSE_DATA) return entry.Result;
        const bool written =
            WriteSenseData(Srb, SENSE_CURRENT, entry.SenseKey, SENSE_FIXED_LENGTH, entry.Asc, 0);
        WriteDiskErrorInformation(adapter, Srb);
        if (written) return entry.Result;
        // No room for the sense data: CHECK CONDITION without it.
        return SRB_STATUS_ERROR;
    }
    Srb->ScsiStatus = SCSISTAT_GOOD;
    return SRB_STATUS_ERROR;
}

}  // namespace

bool WriteSenseData(PSCSI_REQUEST_BLOCK Srb, UCHAR responseByte, UCHAR senseKey,
                    UCHAR additionalLength, UCHAR asc, UCHAR ascq)
{
    auto* sense = static_cast<PUCHAR>(Srb->SenseInfoBuffer);
    if (sense == nullptr) return false;
    const ULONG length = Srb->SenseInfoBufferLength;

    // Only the bytes that fit are written. The valid bit is the writer's
    // own: one left in the buffer would vouch for an INFORMATION field that
    // nobody filled in.
    if (length > SENSE_RESPONSE_CODE) sense[SENSE_RESPONSE_CODE] = responseByte;
    if (length > SENSE_KEY_BYTE) {
        sense[SENSE_KEY_BYTE] = static_cast<UCHAR>((sense[SENSE_KEY_BYTE] & 0xF0) | (senseKey & 0x0F));
    }
    if (length > SENSE_ADDITIONAL_LENGTH) sense[SENSE_ADDITIONAL_LENGTH] = additionalLength;
    if (length > SENSE_ASC) sense[SENSE_ASC] = asc;
    if (length > SENSE_ASCQ) sense[SENSE_ASCQ] = ascq;
    // Sense data cut short is not sense data the caller can rely on.
    return length >= SENSE_BYTES_WRITTEN;
}

void WriteSenseInformation(PSCSI_REQUEST_BLOCK Srb, bool valid, ULONG information)
{
    auto* sense = static_cast<PUCHAR>(Srb->SenseInfoBuffer);
    if (sense == nullptr) return;
    const ULONG length = Srb->SenseInfoBufferLength;
    if (length <= SENSE_RESPONSE_CODE) return;
    if (!valid || length < SENSE_INFORMATION + SENSE_INFORMATION_BYTES) {
        sense[SENSE_RESPONSE_CODE] = SENSE_CURRENT;
        return;
    }
    sense[SENSE_RESPONSE_CODE] = SENSE_CURRENT_VALID;
    for (ULONG i = 0; i < SENSE_INFORMATION_BYTES; ++i) {
        sense[SENSE_INFORMATION + i] = static_cast<UCHAR>(information >> (8 * (SENSE_INFORMATION_BYTES - 1 - i)));
    }
}

UCHAR MapDeviceError(AdapterRecord* adapter, PSCSI_REQUEST_BLOCK Srb)
{
    const UCHAR error = ReadCommandRegister(adapter, ATA_ERROR);
    if (adapter->DeviceIsAtapi) {
        const PacketErrorAnswer& answer = PacketErrorAnswers[error >> 4];
        Srb->ScsiStatus = answer.ScsiStatus;
        return answer.Result;
    }
    return MapDiskError(adapter, Srb, error);
}

void AnswerWithoutDevice(PSCSI_REQUEST_BLOCK Srb)
{
    Srb->SrbStatus = SRB_STATUS_ERROR;
    if (Srb->Cdb[0] == SCSIOP_REQUEST_SENSE) {
        // Sense data saying NO SENSE, inside the caller's buffer only and
        // only when the caller opened it for data in (a buffer given for
        // data out is never written); the status stays SRB_STATUS_ERROR. It
        // names no block: the valid bit stays clear.
        auto* data = static_cast<PUCHAR>(Srb->DataBuffer);
        const bool dataIn = (Srb->SrbFlags & SRB_FLAGS_DATA_IN) != 0;
        const ULONG length = data == nullptr || !dataIn ? 0 : Srb->DataTransferLength;
        for (ULONG i = 0; i < length; ++i) data[i] = 0;
        if (length > SENSE_RESPONSE_CODE) data[SENSE_RESPONSE_CODE] = SENSE_CURRENT;
        if (length > SENSE_KEY_BYTE) data[SENSE_KEY_BYTE] &= 0xF0;
        if (length > SENSE_ADDITIONAL_LENGTH) data[SENSE_ADDITIONAL_LENGTH] = SENSE_FIXED_LENGTH;
        return;
    }
    Srb->SrbStatus = SRB_STATUS_SUCCESS;
    Srb->ScsiStatus = SCSISTAT_GOOD;
}
