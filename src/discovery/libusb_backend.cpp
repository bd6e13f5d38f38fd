/*
 * Finds, configures and opens USB devices through libusb, addressing them by bus number and
 * address rather than by stored libusb pointers. Calls that take a device id fetch a fresh device
 * list, look the id up and, where they need a handle, open one and close it before returning;
 * openPipe alone passes its handle on, to the pipe it returns. The libusb context is made on first
 * use and shared from then on. Hot-plug does not go through libusb: both hot-plug calls are handed
 * to the udev monitor.
 */
#include "discovery/libusb_backend.hpp"

#include <libusb.h>

#include <cerrno>
#include <string>

#include "link/libusb_bulk_pipe.hpp"

namespace orva {

namespace {

// Callers get errno values and need no libusb codes. LIBUSB_ERROR_NO_DEVICE becomes ENODEV, the
// same value the lookups below throw for an id that is not in the list, so both cases look alike.
// A code without an entry falls back to EIO.
int errnoOf(int libusbError) {
    switch (libusbError) {
        case LIBUSB_ERROR_IO:
            return EIO;
        case LIBUSB_ERROR_INVALID_PARAM:
            return EINVAL;
        case LIBUSB_ERROR_ACCESS:
            return EACCES;
        case LIBUSB_ERROR_NO_DEVICE:
            return ENODEV;
        case LIBUSB_ERROR_NOT_FOUND:
            return ENOENT;
        case LIBUSB_ERROR_BUSY:
            return EBUSY;
        case LIBUSB_ERROR_TIMEOUT:
            return ETIMEDOUT;
        case LIBUSB_ERROR_OVERFLOW:
            return EOVERFLOW;
        case LIBUSB_ERROR_PIPE:
            return EPIPE;
        case LIBUSB_ERROR_INTERRUPTED:
            return EINTR;
        case LIBUSB_ERROR_NO_MEM:
            return ENOMEM;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return ENOSYS;
        default:
            return EIO;
    }
}

// The exception carries the errno value while its text keeps the libusb name: a refused open gives
// EACCES and a text ending in "LIBUSB_ERROR_ACCESS".
[[noreturn]] void throwUsb(int libusbError, const std::string& what) {
    throw UsbError(errnoOf(libusbError), what + ": " + libusb_error_name(libusbError));
}

}  // namespace

// The pointer must be null when libusb_init failed, because the destructor takes any other value
// for a live context and leaves it.
struct LibusbBackend::Context {
    libusb_context* context = nullptr;
    ~Context() {
        if (context) libusb_exit(context);
    }
};

namespace {

struct DeviceList {
    libusb_device** devices = nullptr;
    ssize_t count = 0;
    explicit DeviceList(libusb_context* ctx) {
        // The count doubles as the error code: a negative value is a libusb error, and then there
        // is no list to free.
        count = libusb_get_device_list(ctx, &devices);
        if (count < 0) throwUsb(static_cast<int>(count), "USB device list");
    }
    ~DeviceList() {
        // The 1 also drops the list's reference on each device. An opened device survives this,
        // since its handle holds a reference of its own.
        if (devices) libusb_free_device_list(devices, 1);
    }
    // Both numbers must match, as an address is unique only within its bus. The pointer is
    // borrowed from the list and must not outlive it unless the device has been opened.
    libusb_device* find(const UsbDeviceId& id) const {
        for (ssize_t i = 0; i < count; ++i) {
            if (libusb_get_bus_number(devices[i]) == id.bus && libusb_get_device_address(devices[i]) == id.address)
                return devices[i];
        }
        return nullptr;
    }
};

struct Handle {
    // A handle is closed before its context is left.
    std::shared_ptr<LibusbBackend::Context> context;
    libusb_device_handle* handle = nullptr;
    Handle(std::shared_ptr<LibusbBackend::Context> ctx, const UsbDeviceId& id) : context(std::move(ctx)) {
        DeviceList list(context->context);
        libusb_device* device = list.find(id);
        if (!device) throw UsbError(ENODEV, "USB device " + id.text() + " not present");
        // When the open fails the constructor throws and ~Handle does not run, but the members are
        // still released, including the share in the context.
        const int rc = libusb_open(device, &handle);
        if (rc != 0) throwUsb(rc, "USB open " + id.text());
    }
    ~Handle() {
        if (handle) libusb_close(handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Keeps the device handle open, with interface 0 claimed, for as long as the pipe lives.
class OwningBulkPipe : public BulkPipe {
public:
    // pipe_ is built from the raw handle inside handle_, so handle_ must stay declared first.
    // Destruction runs the other way: interface 0 is released, pipe_ goes, then handle_ closes the
    // device.
    OwningBulkPipe(std::unique_ptr<Handle> handle, std::uint8_t out, std::uint8_t in)
        : handle_(std::move(handle)), pipe_(handle_->handle, out, in) {}
    ~OwningBulkPipe() override { libusb_release_interface(handle_->handle, 0); }

    PipeResult write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override {
        return pipe_.write(data, timeout);
    }
    PipeResult readPacket(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
        return pipe_.readPacket(buffer, timeout);
    }

private:
    std::unique_ptr<Handle> handle_;
    LibusbBulkPipe pipe_;
};

}  // namespace

LibusbBackend::LibusbBackend() = default;

LibusbBackend::~LibusbBackend() { stopHotplug(); }

// libusb_init is tried once per backend. A failure is remembered in initTried_, so later calls
// throw at once without another attempt. The lock keeps two first callers from both initialising.
std::shared_ptr<LibusbBackend::Context> LibusbBackend::context() {
    std::lock_guard lock(mutex_);
    if (!initTried_) {
        initTried_ = true;
        auto made = std::make_shared<Context>();
        if (libusb_init(&made->context) == 0)
            context_ = std::move(made);
        else
            made->context = nullptr;
    }
    if (!context_) throw UsbNoBackendError("no USB backend available");
    return context_;
}

std::vector<UsbDeviceEntry> LibusbBackend::enumerate(std::uint16_t vendorId) {
    const auto ctx = context();
    DeviceList list(ctx->context);
    std::vector<UsbDeviceEntry> found;
    for (ssize_t i = 0; i < list.count; ++i) {
        libusb_device_descriptor descriptor{};
        // One device with an unreadable descriptor is skipped and does not spoil the whole
        // enumeration.
        if (libusb_get_device_descriptor(list.devices[i], &descriptor) != 0) continue;
        if (descriptor.idVendor != vendorId) continue;
        found.push_back({{libusb_get_bus_number(list.devices[i]), libusb_get_device_address(list.devices[i])},
                         descriptor.idVendor,
                         descriptor.idProduct});
    }
    return found;
}

void LibusbBackend::setConfiguration(const UsbDeviceId& id) {
    Handle handle(context(), id);
    libusb_config_descriptor* config = nullptr;
    // Index 0 is the position of the first configuration, not the number that selects it. That
    // number is bConfigurationValue, often 1 for index 0, so it is read from the descriptor first.
    int rc = libusb_get_config_descriptor(libusb_get_device(handle.handle), 0, &config);
    if (rc != 0) throwUsb(rc, "USB configuration descriptor " + id.text());
    const int value = config->bConfigurationValue;
    libusb_free_config_descriptor(config);
    rc = libusb_set_configuration(handle.handle, value);
    if (rc != 0) throwUsb(rc, "USB set configuration " + id.text());
}

// Works from the device list without opening the device. It needs an active configuration: an
// unconfigured device fails with ENOENT, as does a missing interface 0. The addresses keep
// descriptor order and include the direction bit, so IN endpoint 1 appears as 0x81.
std::vector<std::uint8_t> LibusbBackend::interfaceZeroEndpoints(const UsbDeviceId& id) {
    const auto ctx = context();
    DeviceList list(ctx->context);
    libusb_device* device = list.find(id);
    if (!device) throw UsbError(ENODEV, "USB device " + id.text() + " not present");
    libusb_config_descriptor* config = nullptr;
    const int rc = libusb_get_active_config_descriptor(device, &config);
    if (rc != 0) throwUsb(rc, "USB active configuration " + id.text());
    std::vector<std::uint8_t> endpoints;
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& iface = config->interface[i];
        for (int a = 0; a < iface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = iface.altsetting[a];
            // The interface is matched by its number, not by its place in the array, which need
            // not be the same.
            if (alt.bInterfaceNumber != 0 || alt.bAlternateSetting != 0) continue;
            for (int e = 0; e < alt.bNumEndpoints; ++e) endpoints.push_back(alt.endpoint[e].bEndpointAddress);
            found = true;
            break;
        }
    }
    // Freed before the check, so that the throw below does not leak the descriptor.
    libusb_free_config_descriptor(config);
    if (!found) throw UsbError(ENOENT, "USB interface (0, 0) missing on " + id.text());
    return endpoints;
}

bool LibusbBackend::kernelDriverActive(const UsbDeviceId& id) {
    Handle handle(context(), id);
    // Only 1 means active. Both 0 and a negative error code give false, while a device that cannot
    // be opened still throws.
    return libusb_kernel_driver_active(handle.handle, 0) == 1;
}

void LibusbBackend::detachKernelDriver(const UsbDeviceId& id) {
    Handle handle(context(), id);
    const int rc = libusb_detach_kernel_driver(handle.handle, 0);
    if (rc != 0) throwUsb(rc, "USB detach kernel driver " + id.text());
}

std::shared_ptr<BulkPipe> LibusbBackend::openPipe(const UsbDeviceId& id, std::uint8_t outEndpoint,
                                                  std::uint8_t inEndpoint) {
    // The unique_ptr covers the claim: if that fails, the throw closes the device again. After a
    // successful claim the pipe takes over the handle.
    auto handle = std::make_unique<Handle>(context(), id);
    const int rc = libusb_claim_interface(handle->handle, 0);
    if (rc != 0) throwUsb(rc, "USB claim interface " + id.text());
    return std::make_shared<OwningBulkPipe>(std::move(handle), outEndpoint, inEndpoint);
}

void LibusbBackend::startHotplug(HotplugHandler connect, HotplugHandler disconnect) {
    monitor_.start(std::move(connect), std::move(disconnect));
}

void LibusbBackend::stopHotplug() { monitor_.stop(); }

}  // namespace orva
