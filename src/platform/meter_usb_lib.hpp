#pragma once
// Our own stand-in for the maker's closed Windows USB library: the three calls the meter
// transport makes. The Windows build fills it from the DLL; tests script it.

namespace orva {

class MeterUsbLib {
public:
    // The extended error code that means the device has gone.
    static constexpr int kDeviceGone = -1004;

    virtual ~MeterUsbLib() = default;
    // 0: sent; any other value: failed.
    virtual int WriteData(const unsigned char* data, int count, int deviceNumber) = 0;
    // 0: success, *count holds the number of bytes placed at the start of `buffer`.
    virtual int ReadData(unsigned char* buffer, int size, int* count, int timeoutMs, int deviceNumber) = 0;
    // The library's code for its last failure.
    virtual int GetExtendedError() = 0;
};

}  // namespace orva
