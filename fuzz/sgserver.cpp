// Bytes from a client of the SCSI generic door, through the server's side
// of one connection to a small machine (a disk in memory or the sample
// CD-ROM), fed in pieces of fuzzed sizes while the client takes its
// replies in pieces of its own. A plain parser of the same bytes says what
// the connection must do: how many bytes it wants next, which requests it
// serves, when it must give up; the replies must come whole, in order, one
// per request, each within what its request allowed, and the unsent
// replies must stay within their bound.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "doors/sg/server.h"
#include "fuzz/harness.h"

namespace {

constexpr std::size_t kDiskBytes = 64 * 1024;
constexpr std::size_t kUnsentLimit = 8192;  // small, so that inputs reach it
constexpr std::size_t kStreamBytes = 1 << 20;  // what one input may make a client send

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "sg server: %s\n", what.c_str());
    std::abort();
}

int DiskFile()
{
    static const int fd = [] {
        const int f = ::memfd_create("pcata-fuzz-sg-disk", MFD_CLOEXEC);
        if (f < 0) Fail(std::string("memfd_create: ") + std::strerror(errno));
        return f;
    }();
    return fd;
}

// The client's bytes: requests built from the input (most with the magic,
// lengths near the edges that matter), or raw input bytes.
std::vector<std::uint8_t> ClientStream(fuzz::Input& in)
{
    std::vector<std::uint8_t> out;
    while (!in.empty() && out.size() < kStreamBytes) {
        const std::uint8_t kind = in.Byte();
        if (kind % 8 == 7) {
            const auto raw = in.Bytes(in.Byte() + 1u);
            out.insert(out.end(), raw.begin(), raw.end());
            continue;
        }
        pcata_sg_request r{};
        r.magic = kind % 16 == 15 ? in.Dword() : PCATA_SG_MAGIC;
        r.cdb_len = in.Byte();
        r.direction = in.Byte() % 5;  // the three, and two that are not
        r.mx_sb_len = in.Byte();
        r.cdb[0] = in.Byte();
        for (std::size_t i = 1; i < sizeof r.cdb; ++i) r.cdb[i] = (kind & 0x10) ? in.Byte() : 0;
        switch (in.Byte() % 4) {
        case 0: r.dxfer_len = in.Byte(); break;
        case 1: r.dxfer_len = in.Word(); break;
        case 2: r.dxfer_len = 65536 + in.Byte() % 3 - 1; break;  // the driver's largest, and either side
        default: r.dxfer_len = in.Dword(); break;
        }
        r.timeout_ms = in.Word();
        const auto* header = reinterpret_cast<const std::uint8_t*>(&r);
        out.insert(out.end(), header, header + sizeof r);
        // A write's data: as much as the input still names, up to the whole.
        if (r.direction == PCATA_SG_OUT) {
            const std::size_t n = std::min<std::size_t>(r.dxfer_len, kStreamBytes - std::min(kStreamBytes, out.size()));
            const std::uint8_t fill = in.Byte();
            out.insert(out.end(), n, fill);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    const bool disk = in.Bit();
    const std::uint8_t piece = in.Byte(), take = in.Byte();
    pcata::MachineDesc desc = pcata::DefaultMachine();
    if (disk) {
        std::vector<std::uint8_t> image(kDiskBytes, 0x5A);
        if (::ftruncate(DiskFile(), 0) != 0 || ::pwrite(DiskFile(), image.data(), image.size(), 0) != static_cast<ssize_t>(image.size()))
            Fail("cannot write the image");
        desc.device.kind = pcata::DeviceKind::Disk;
        desc.device.image = "/proc/self/fd/" + std::to_string(DiskFile());
    }
    pcata::Session session(desc);
    session.Load();
    const std::uint32_t max_data = session.machine().config_info().MaximumTransferLength;
    const std::vector<std::uint8_t> stream = ClientStream(in);

    pcata::SgConnection connection(max_data, kUnsentLimit);
    std::deque<pcata_sg_request> served;  // in order, as the server reported them
    const auto record = [&](const pcata_sg_request& r, const pcata::SgReply&) { served.push_back(r); };
    std::vector<std::uint8_t> replies;  // what the client has taken and not parsed yet
    std::deque<pcata_sg_request> answered;  // requests whose replies the client may expect next

    // The plain parser: where in a request the stream is.
    std::size_t at = 0, in_request = 0;
    pcata_sg_request header{};
    std::size_t data_len = 0;
    bool closed = false;

    const auto check_replies = [&] {
        for (;;) {
            if (replies.size() < sizeof(pcata_sg_reply)) return;
            pcata_sg_reply h;
            std::memcpy(&h, replies.data(), sizeof h);
            const std::size_t whole = sizeof h + h.sb_len_wr + std::size_t{h.data_len};
            if (answered.empty()) Fail("a reply without a request");
            const pcata_sg_request& r = answered.front();
            if (h.magic != PCATA_SG_MAGIC) Fail("a reply without the magic");
            if (h.sb_len_wr > r.mx_sb_len) Fail("more sense than the request takes");
            if (h.data_len > (r.direction == PCATA_SG_IN ? r.dxfer_len : 0)) Fail("more data than the request asked for");
            if (h.error != 0 && (h.data_len || h.sb_len_wr)) Fail("a refused request with data or sense");
            if (h.error == 0 && (h.resid < 0 || static_cast<std::uint32_t>(h.resid) > r.dxfer_len)) Fail("a residue outside the transfer");
            if (replies.size() < whole) return;
            replies.erase(replies.begin(), replies.begin() + static_cast<std::ptrdiff_t>(whole));
            answered.pop_front();
        }
    };
    const auto drain = [&](std::size_t n) {
        n = std::min(n, connection.unsent_size());
        replies.insert(replies.end(), connection.unsent(), connection.unsent() + n);
        connection.Sent(n);
        check_replies();
    };

    std::size_t round = 0;
    while (at < stream.size()) {
        ++round;
        // What the connection wants, by the parser.
        std::size_t want;
        if (in_request < sizeof header)
            want = in_request == 0 && connection.unsent_size() >= kUnsentLimit ? 0 : sizeof header - in_request;
        else
            want = sizeof header + data_len - in_request;
        if (connection.Wanted() != want)
            Fail("wants " + std::to_string(connection.Wanted()) + " bytes, not " + std::to_string(want) + ", at byte " + std::to_string(at));
        if (want == 0) {
            drain(1 + (take * round) % 20000);
            continue;
        }
        const std::size_t n = std::min({want, stream.size() - at, std::size_t{1} + (piece * round) % 70000});
        const std::size_t before = served.size();
        const bool kept = connection.Take(stream.data() + at, n, session, record);
        // The parser takes the same bytes.
        bool expect_kept = true;
        std::size_t completed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (in_request < sizeof header) {
                reinterpret_cast<std::uint8_t*>(&header)[in_request++] = stream[at + i];
                if (in_request == sizeof header) {
                    if (header.magic != PCATA_SG_MAGIC) {
                        expect_kept = false;
                        break;
                    }
                    data_len = header.direction == PCATA_SG_OUT ? header.dxfer_len : 0;
                }
            } else {
                ++in_request;
            }
            if (in_request == sizeof header + data_len) {
                ++completed;
                answered.push_back(header);
                in_request = 0;
            }
        }
        if (kept != expect_kept) Fail(kept ? "a header without the magic was taken" : "a sound request closed the connection");
        if (!kept) {
            closed = true;
            break;
        }
        if (served.size() - before != completed) Fail("served " + std::to_string(served.size() - before) + " requests, not " + std::to_string(completed));
        for (std::size_t i = 0; i < completed; ++i) {
            const pcata_sg_request& sent = answered[answered.size() - completed + i];
            if (std::memcmp(&served[before + i], &sent, sizeof sent) != 0) Fail("a request served other than it was sent");
        }
        if (connection.in_request() != (in_request != 0)) Fail("a request in progress where the parser sees none, or the reverse");
        if (connection.unsent_size() > kUnsentLimit + sizeof(pcata_sg_reply) + 255 + max_data)
            Fail("unsent replies past their bound: " + std::to_string(connection.unsent_size()));
        at += n;
        drain((take * round) % 3 == 0 ? 0 : take * 97);
    }
    if (!closed) {
        drain(connection.unsent_size());
        if (!replies.empty()) Fail("a reply cut short");
        if (!answered.empty()) Fail(std::to_string(answered.size()) + " requests without a reply");
    }
    return 0;
}
