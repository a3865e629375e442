// The nbdkit plugin: a device behind the driver on the simulated machine,
// served as a network block device.
//
//   nbdkit -U - ./pcata-nbdkit.so disk=disk.img --run 'nbdcopy "$uri" copy.img'
//   nbdkit -U - ./pcata-nbdkit.so machine=machine.json --run '...'
//
// Every key is one of pcata's machine flags without the dashes (machine,
// disk, cdrom, optical, options, chs, ...); a flag without a value takes
// "true" (read-only=true). A bare IMAGE is a disk image.
//
// The simulated machine belongs to the thread that built it, and nbdkit
// calls from threads of its own (and may fork after get_ready): one thread
// of the plugin's, started after any fork, owns the machine and runs every
// request, one at a time, as the driver serves them; get_ready only loads a
// machine once to report what is wrong. Nothing else touches the device, so
// nbdkit runs connections in parallel: a client that never finishes its
// handshake holds nothing but its own connection.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "doors/nbd/export.h"

namespace {

using pcata::nbd::DeviceExport;

std::vector<std::string> machine_tokens;

// Runs jobs one at a time on its own thread.
class DriverThread {
public:
    DriverThread() : thread_([this] { Loop(); }) {}
    ~DriverThread()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Callers from any thread, one after the other.
    void Run(const std::function<void()>& job)
    {
        std::lock_guard<std::mutex> turn(turn_);
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = &job;
        wake_.notify_all();
        done_.wait(lock, [this] { return job_ == nullptr; });
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || job_ != nullptr; });
            if (job_) {
                (*job_)();
                job_ = nullptr;
                done_.notify_all();
                continue;
            }
            if (stop_) return;
        }
    }

    std::mutex turn_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void()>* job_ = nullptr;
    bool stop_ = false;
    std::thread thread_;
};

std::unique_ptr<DriverThread> driver_thread;
std::unique_ptr<DeviceExport> device;

std::unique_ptr<DeviceExport> OpenDevice()
{
    pcata::MachineDesc desc = pcata::DefaultMachine();
    const pcata::ParsedArgs args = pcata::ParseArgs(machine_tokens, pcata::FlagsOnly(pcata::MachineFlags()), "pcata plugin");
    pcata::ApplyMachineFlags(desc, args);
    return DeviceExport::Open(desc);
}

bool IsTrue(const std::string& v) { return v == "true" || v == "1" || v == "yes" || v == "on"; }
bool IsFalse(const std::string& v) { return v == "false" || v == "0" || v == "no" || v == "off"; }

int Fail(int error, const std::string& message)
{
    nbdkit_error("%s", message.c_str());
    nbdkit_set_error(error);
    return -1;
}

int Config(const char* key, const char* value)
{
    const std::string name = key, text = value;
    const pcata::FlagSpec* flag = nullptr;
    for (const auto& f : pcata::MachineFlags())
        if (f.name == name) flag = &f;
    if (!flag) {
        nbdkit_error("unknown key '%s' (the keys are pcata's machine flags: disk, cdrom, optical, machine, ...)", key);
        return -1;
    }
    if (!flag->value_name.empty()) {
        machine_tokens.insert(machine_tokens.end(), {"--" + name, text});
        return 0;
    }
    if (IsTrue(text)) {
        machine_tokens.push_back("--" + name);
    } else if (!IsFalse(text)) {
        nbdkit_error("%s takes true or false, not '%s'", key, value);
        return -1;
    }
    return 0;
}

int GetReady()
{
    try {
        // Said here, where nbdkit can still refuse to start.
        nbdkit_debug("the device: %s", OpenDevice()->Describe().c_str());
        return 0;
    } catch (const std::exception& e) {
        nbdkit_error("%s", e.what());
        return -1;
    }
}

int AfterFork()
{
    std::string error;
    driver_thread = std::make_unique<DriverThread>();
    driver_thread->Run([&] {
        try {
            device = OpenDevice();
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    if (device) return 0;
    nbdkit_error("%s", error.c_str());
    return -1;
}

void Unload()
{
    if (driver_thread) driver_thread->Run([] { device.reset(); });
    driver_thread.reset();
}

void* Open(int readonly)
{
    (void)readonly;
    return device.get();
}

int64_t GetSize(void* handle) { return static_cast<int64_t>(static_cast<DeviceExport*>(handle)->size()); }

int BlockSize(void* handle, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum)
{
    auto* d = static_cast<DeviceExport*>(handle);
    // Any byte range works (partial blocks are read-modify-written), whole
    // blocks work best; a long request goes through the driver in pieces.
    *minimum = 1;
    *preferred = d->block();
    *maximum = DeviceExport::kLargestRequest;
    return 0;
}

int CanWrite(void* handle) { return static_cast<DeviceExport*>(handle)->read_only() ? 0 : 1; }
int CanFlush(void* handle) { return static_cast<DeviceExport*>(handle)->read_only() ? 0 : 1; }
int CanTrim(void* handle) { return static_cast<DeviceExport*>(handle)->read_only() ? 0 : 1; }
int CanZero(void* handle) { return static_cast<DeviceExport*>(handle)->read_only() ? 0 : 1; }
// Zeroes are written block by block: never fast.
int CanFastZero(void*) { return 0; }

template <class Call>
int Guard(Call call)
{
    std::string log;
    int error = 0;
    driver_thread->Run([&] {
        try {
            error = call(&log);
        } catch (const std::exception& e) {
            log = e.what();
            error = EIO;
        }
    });
    return error ? Fail(error, log) : 0;
}

int Pread(void* handle, void* buffer, uint32_t count, uint64_t offset, uint32_t flags)
{
    (void)flags;
    return Guard([&](std::string* log) { return static_cast<DeviceExport*>(handle)->Read(buffer, count, offset, log); });
}

int Pwrite(void* handle, const void* buffer, uint32_t count, uint64_t offset, uint32_t flags)
{
    (void)flags;
    return Guard([&](std::string* log) { return static_cast<DeviceExport*>(handle)->Write(buffer, count, offset, log); });
}

int Zero(void* handle, uint32_t count, uint64_t offset, uint32_t flags)
{
    (void)flags;
    return Guard([&](std::string* log) { return static_cast<DeviceExport*>(handle)->Zero(count, offset, log); });
}

int Trim(void* handle, uint32_t count, uint64_t offset, uint32_t flags)
{
    (void)flags;
    return Guard([&](std::string* log) { return static_cast<DeviceExport*>(handle)->Trim(count, offset, log); });
}

int Flush(void* handle, uint32_t flags)
{
    (void)flags;
    return Guard([&](std::string* log) { return static_cast<DeviceExport*>(handle)->Flush(log); });
}

struct nbdkit_plugin MakePlugin()
{
    struct nbdkit_plugin p = {};
    p.name = "pcata";
    p.longname = "PC Card ATA/ATAPI driver on the simulated machine";
    p.version = "1.0";
    p.description = "Serves the device behind the driver: every read and write goes through the driver and the simulated card.";
    p.config = Config;
    p.config_help =
        "disk=IMAGE | cdrom=IMAGE | optical=IMAGE | machine=FILE\n"
        "                      The device, as pcata's machine flags give it.\n"
        "KEY=VALUE             Any other machine flag of pcata without its dashes\n"
        "                      (options=..., chs=C/H/S, read-only=true, ...).";
    p.magic_config_key = "disk";
    p.get_ready = GetReady;
    p.after_fork = AfterFork;
    p.unload = Unload;
    p.open = Open;
    p.get_size = GetSize;
    p.block_size = BlockSize;
    p.can_write = CanWrite;
    p.can_flush = CanFlush;
    p.can_trim = CanTrim;
    p.can_zero = CanZero;
    p.can_fast_zero = CanFastZero;
    p.pread = Pread;
    p.pwrite = Pwrite;
    p.flush = Flush;
    p.trim = Trim;
    p.zero = Zero;
    return p;
}

struct nbdkit_plugin plugin = MakePlugin();

}  // namespace

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL
NBDKIT_REGISTER_PLUGIN(plugin)
