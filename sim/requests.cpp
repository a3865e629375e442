// The simulated port driver's requests: the Request handed out, the SRB
// built with guard bytes around its buffers, HwStartIo, completion and the
// completed requests kept to catch a second one, and the pools that let a
// stream of requests allocate nothing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/machine_impl.h"

namespace sim {

std::uint8_t GuardByte(std::size_t i) { return GuardPattern(i); }

// --- Request ------------------------------------------------------------------

Request::Request(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The record, and its data buffer, go back to the machine's pool.
Request::~Request()
{
    if (!impl_ || !impl_->pool) return;
    const std::shared_ptr<RequestPool> pool = impl_->pool;
    impl_->ReleaseData();
    impl_->pool = nullptr;
    if (pool->records.size() < kKeptRecords) pool->records.push_back(std::move(impl_));
}

void Request::Impl::ReleaseData()
{
    if (pool && data.capacity() != 0) pool->buffers.GiveBack(std::move(data));
    data = {};
    data_length = 0;
    FillGuard(empty_guards);
    FillGuard(empty_guards + kGuardBytes);
    region = empty_guards + kGuardBytes;
}

void Request::Impl::Reset()
{
    id = 0;
    srb = SCSI_REQUEST_BLOCK{};
    data_length = 0;
    sense_length = 0;
    has_record = true;
    record_timeout[0] = record_timeout[1] = 10;
    record_byte_count = 0;
    submitted_at = 0;
    completed = false;
    completions = 0;
    completed_at = 0;
    start_io_result = false;
    active = false;
    region = nullptr;
}

RequestPool::~RequestPool()
{
    for (void* block : blocks) ::operator delete(block);
}
SCSI_REQUEST_BLOCK& Request::srb() { return impl_->srb; }
bool Request::completed() const { return impl_->completed; }
std::uint8_t Request::srb_status() const { return impl_->srb.SrbStatus; }
std::uint8_t Request::scsi_status() const { return impl_->srb.ScsiStatus; }
std::uint32_t Request::data_transfer_length() const { return impl_->srb.DataTransferLength; }
const std::uint8_t* Request::data() const { return impl_->DataRegion(); }
std::vector<std::uint8_t> Request::Data() const
{
    const std::uint8_t* p = data();
    return std::vector<std::uint8_t>(p, p + impl_->data_length);
}
std::vector<std::uint8_t> Request::Sense() const
{
    const std::uint8_t* p = impl_->sense.data() + kGuardBytes;
    return std::vector<std::uint8_t>(p, p + impl_->sense_length);
}
std::uint16_t Request::record_timeout(int index) const
{
    return (index == 0 || index == 1) ? impl_->record_timeout[index] : 0;
}
std::size_t Request::data_length() const { return impl_->data_length; }
std::size_t Request::sense_length() const { return impl_->sense_length; }
bool Request::has_record() const { return impl_->has_record; }
void Request::set_record_timeout(int index, std::uint16_t value)
{
    if (index == 0 || index == 1) impl_->record_timeout[index] = value;
}
std::uint32_t Request::record_byte_count() const { return impl_->record_byte_count; }
bool Request::start_io_result() const { return impl_->start_io_result; }
std::uint64_t Request::completed_at_us() const { return impl_->completed_at; }
int Request::completions() const { return impl_->completions; }

// --- Submission and completion ----------------------------------------------------

std::shared_ptr<Request> Machine::Impl::Submit(const RequestSpec& spec)
{
    if (!found || !extension) throw std::logic_error("Submit before the driver was loaded");
    if (spec.cdb.size() > sizeof(SCSI_REQUEST_BLOCK::Cdb)) {
        throw std::invalid_argument("a CDB is at most 16 bytes");
    }
    if (spec.sense_length > 0xFF) throw std::invalid_argument("SenseInfoBufferLength is one byte");
    if (spec.data_out.size() > spec.transfer_length) {
        throw std::invalid_argument("data_out is longer than the transfer length");
    }

    ReclaimBuffers();
    std::shared_ptr<Request> request = TakeRequest();
    Request::Impl& r = request->impl();
    r.id = next_request_id++;
    r.data_length = spec.transfer_length;
    BufferPool& buffers = pool->buffers;
    if (!buffers.spare.empty()) {
        r.data = std::move(buffers.spare.back());
        buffers.spare.pop_back();
    }
    // DataBuffer starts on a page, as a class driver's I/O buffers do; the
    // copies into it then run the same whatever the heap did before.
    r.data.resize(kPageBytes + kGuardBytes + r.data_length + kGuardBytes);
    const auto base = reinterpret_cast<std::uintptr_t>(r.data.data()) + kGuardBytes;
    const std::size_t data_start = (kPageBytes - base % kPageBytes) % kPageBytes;
    r.region = r.data.data() + data_start + kGuardBytes;
    FillGuard(r.DataRegion() - kGuardBytes);
    FillGuard(r.DataRegion() + r.data_length);
    std::copy(spec.data_out.begin(), spec.data_out.end(), r.DataRegion());
    if (spec.clear_data) std::fill(r.DataRegion() + spec.data_out.size(), r.DataRegion() + r.data_length, 0);
    r.sense_length = spec.sense_length;
    r.sense.assign(kGuardBytes + r.sense_length + kGuardBytes, 0);
    FillGuard(r.sense.data());
    FillGuard(r.sense.data() + kGuardBytes + r.sense_length);
    std::copy_n(spec.sense_initial.begin(), std::min(spec.sense_initial.size(), r.sense_length),
                r.SenseRegion());
    r.has_record = spec.has_record && config.port.request_records;
    r.record_timeout[0] = spec.record_timeout[0];
    r.record_timeout[1] = spec.record_timeout[1];
    r.record_byte_count = spec.record_byte_count;

    SCSI_REQUEST_BLOCK& srb = r.srb;
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.Function = spec.function;
    srb.SrbStatus = SRB_STATUS_PENDING;
    srb.PathId = spec.path_id;
    srb.TargetId = spec.target_id;
    srb.Lun = spec.lun;
    srb.CdbLength = static_cast<UCHAR>(spec.cdb.size());
    std::copy(spec.cdb.begin(), spec.cdb.end(), srb.Cdb);
    srb.SenseInfoBufferLength = static_cast<UCHAR>(r.sense_length);
    srb.SrbFlags = spec.flags;
    srb.DataTransferLength = spec.transfer_length;
    srb.TimeOutValue = spec.timeout_s != 0 ? spec.timeout_s : config.port.request_timeout_s;
    srb.DataBuffer = spec.null_data_buffer ? nullptr : r.DataRegion();
    srb.SenseInfoBuffer = r.sense_length != 0 ? r.SenseRegion() : nullptr;
    r.submitted_at = clock.Now();
    if (OverTransferLimit(srb)) {
        // The class driver splits requests to the miniport's limit; the
        // port refuses one that was not split and never hands it over.
        monitor.Violation(Format("request #%llu of %u bytes is over the miniport's MaximumTransferLength of %u",
                                 static_cast<unsigned long long>(r.id), srb.DataTransferLength,
                                 config_info.MaximumTransferLength));
        srb.SrbStatus = SRB_STATUS_INVALID_REQUEST;
        r.completed = true;
        r.completions = 1;
        r.completed_at = r.submitted_at;
        return request;
    }
    // The port hands over one request at a time; a request submitted while
    // the driver has not asked for the next one is the forced extra of a
    // busy test, not the port's active request.
    r.active = ready_for_next;
    if (r.active) ready_for_next = false;

    outstanding.push_back(request);
    if (trace.enabled()) {
        Note(Format("submit #%llu: function 0x%02X, CDB opcode 0x%02X, %u bytes",
                    static_cast<unsigned long long>(r.id), srb.Function, srb.Cdb[0],
                    srb.DataTransferLength));
    }
    BOOLEAN result = FALSE;
    starting = &srb;
    RunEntry("HwStartIo", [&] { result = registration.HwStartIo(extension, &srb); });
    starting = nullptr;
    r.start_io_result = result != FALSE;
    return request;
}

// A completed request that only the port still holds (kept to catch a
// second completion) has nobody left to read its data: the buffer goes back
// to the pool at once, so the next request gets the one just used, still in
// the cache. Only the latest few are looked at: the rest go back when they
// leave `recent`.
void Machine::Impl::ReclaimBuffers()
{
    constexpr std::size_t kLooked = 4;
    const std::size_t looked = std::min(recent_count, kLooked);
    for (std::size_t back = 1; back <= looked; ++back) {  // the latest first
        const std::shared_ptr<Request>& old = Recent(recent_count - back);
        Request::Impl& o = old->impl();
        if (o.data_length == 0) continue;
        if (old.use_count() > 1) continue;  // somebody besides the port holds it
        o.ReleaseData();
    }
}

// A request for a new submission when none is idle: made from the pool's
// records and blocks.
std::shared_ptr<Request> Machine::Impl::MakeRequest()
{
    return std::allocate_shared<Request>(PoolAllocator<Request>(pool), NewRecord());
}

// A record for a new request: one the pool kept, or a new one.
std::unique_ptr<Request::Impl> Machine::Impl::NewRecord()
{
    std::unique_ptr<Request::Impl> r;
    if (!pool->records.empty()) {
        r = std::move(pool->records.back());
        pool->records.pop_back();
        r->Reset();
    } else {
        r = std::make_unique<Request::Impl>();
    }
    r->pool = pool;
    return r;
}

void Machine::Impl::KeepRecent(std::shared_ptr<Request>&& request)
{
    if (recent_count == kRecentKept) {
        // The oldest leaves. Held by nobody else, it waits for the next
        // submission, its data buffer (if ReclaimBuffers left it one) back
        // in the pool as if it had died.
        std::shared_ptr<Request>& oldest = Recent(0);
        if (oldest.use_count() == 1 && idle.size() < kIdleKept) {
            Request::Impl& o = oldest->impl();
            if (o.data.capacity() != 0) o.ReleaseData();
            idle.push_back(std::move(oldest));
        } else {
            oldest = nullptr;
        }
        recent_first = (recent_first + 1) % kRecentKept;
        --recent_count;
    }
    Recent(recent_count++) = std::move(request);
}

bool Machine::Impl::OverTransferLimit(const SCSI_REQUEST_BLOCK& srb) const
{
    const ULONG limit = config_info.MaximumTransferLength;
    return config.port.enforce_transfer_limit && srb.Function == SRB_FUNCTION_EXECUTE_SCSI &&
           limit != SP_UNINITIALIZED_VALUE &&
           srb.DataTransferLength > limit;
}

void Machine::Impl::ReportDataOverrun(const Request::Impl& r)
{
    monitor.Violation(Format("request #%llu: a write outside DataBuffer (%zu bytes)",
                             static_cast<unsigned long long>(r.id), r.data_length));
}

void Machine::Impl::ReportSenseOverrun(const Request::Impl& r)
{
    monitor.Violation(Format("request #%llu: a write outside SenseInfoBuffer (%zu bytes)",
                             static_cast<unsigned long long>(r.id), r.sense_length));
}

void Machine::Impl::MarkCompleted(Request& request)
{
    Request::Impl& r = request.impl();
    if (r.completed) {
        ++r.completions;
        monitor.Violation(Format("request #%llu completed twice", static_cast<unsigned long long>(r.id)));
        return;
    }
    r.completed = true;
    r.completions = 1;
    r.completed_at = clock.Now();
    CheckGuards(r);
    if (trace.enabled()) {
        TraceSimple(EventKind::Complete, r.srb.SrbStatus,
                    Format("#%llu", static_cast<unsigned long long>(r.id)).c_str());
    }
    if (r.active) {
        r.active = false;
        if (entry_depth > 0) {
            active_completed = true;
            active_completed_id = r.id;
        }
    }
    auto it = std::find_if(outstanding.begin(), outstanding.end(),
                           [&](const std::shared_ptr<Request>& o) { return o.get() == &request; });
    if (it != outstanding.end()) {
        KeepRecent(std::move(*it));
        outstanding.erase(it);
    }
}

// The completed requests the port keeps to catch a second completion (the
// latest first).
Request* Machine::Impl::FindCompleted(const SCSI_REQUEST_BLOCK* srb)
{
    for (std::size_t i = recent_count; i-- > 0;) {
        Request* r = Recent(i).get();
        if (&r->impl().srb == srb) return r;
    }
    return nullptr;
}

}  // namespace sim
