#pragma once
// The file system of the simulated meters beyond what tests write byte for byte: files whose
// contents are made on demand (byte i = i mod 251, or seeded noise) so that files of many MB cost
// no memory, recordings that grow while the meter measures, the "files" entries of
// "sim-devices.json", and the meter's reads: folder windows of a chosen size, and file reads at an
// odd position answered from the byte before it, as the meters do.
//
//   "files": [{"path": "/DIR/B.KXL", "size": 3000000, "created": "2024-03-06 08:00:00",
//              "fill": "noise", "seed": 7, "growBy": 4096}]
// "fill" (default "mod251"), "seed" (default 1), "created" (default 2024-05-17 10:30:20) and
// "growBy" (a recording: it starts empty and grows by that many bytes each time the meter is
// asked for its recording, up to "size"; then the measurement stops) may be left out. A recording
// may also have "growEvery" (it grows at every that many asks only) and "then" (a file entry of
// the same form: when the recording reaches its size, the measuring meter goes on recording into
// that new file of its working folder instead of stopping).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "link/bytes.hpp"

namespace orva::sim {

class SimMeter;
class SimFileSystem;
struct SimNode;

enum class SimFill { mod251, noise };

// The byte at `position` of a generated file.
std::uint8_t simByte(SimFill fill, std::uint64_t seed, std::uint64_t position);
// Bytes [offset, offset + length) of a generated file.
Bytes simBytes(SimFill fill, std::uint64_t seed, std::uint64_t offset, std::size_t length);

class SimContent;

struct SimNextRecording {
    std::string path;
    std::shared_ptr<SimContent> content;
};

class SimContent {
public:
    virtual ~SimContent() = default;
    virtual std::uint64_t size() const = 0;
    // Bytes [offset, offset + length), cut at the size.
    virtual Bytes read(std::uint64_t offset, std::size_t length) const = 0;
    // The meter was asked about the file it records, while measuring or not.
    virtual void recordingQueried(bool measuring) { (void)measuring; }
    // A recording that has reached its end: the meter stops measuring.
    virtual bool recordingEnded() const { return false; }
    // A recording that still grows: the meter records into it while it measures.
    virtual bool isRecording() const { return false; }
    // The file that the meter records into once this recording has ended, taken once; none: the
    // measurement stops then.
    virtual std::optional<SimNextRecording> takeNextRecording() { return std::nullopt; }
};

class PatternContent : public SimContent {
public:
    explicit PatternContent(std::uint64_t size, SimFill fill = SimFill::mod251, std::uint64_t seed = 1)
        : size_(size), fill_(fill), seed_(seed) {}
    std::uint64_t size() const override { return size_; }
    Bytes read(std::uint64_t offset, std::size_t length) const override;

protected:
    std::uint64_t size_;
    SimFill fill_;
    std::uint64_t seed_;
};

// Grows by `step` bytes at every `every`-th time the measuring meter is asked about it, up to
// `finalSize`.
class GrowingContent : public PatternContent {
public:
    GrowingContent(std::uint64_t finalSize, std::uint64_t step, SimFill fill = SimFill::mod251, std::uint64_t seed = 1,
                   std::uint64_t initial = 0, std::uint64_t every = 1);
    void recordingQueried(bool measuring) override;
    bool recordingEnded() const override { return size_ >= finalSize_; }
    bool isRecording() const override { return !recordingEnded(); }
    std::optional<SimNextRecording> takeNextRecording() override { return std::exchange(next_, std::nullopt); }
    void recordNext(SimNextRecording next) { next_ = std::move(next); }

private:
    std::uint64_t finalSize_;
    std::uint64_t step_;
    std::uint64_t every_;
    std::uint64_t asked_ = 0;
    std::optional<SimNextRecording> next_;
};

struct SimCreated {
    int year = 2024, month = 5, day = 17, hour = 10, minute = 30, second = 20;
};

// Adds a file at a path below the working folder ("/DIR/B.KXL"), making the folders it needs.
std::uint32_t addSimFile(SimFileSystem& fs, const std::string& path, std::shared_ptr<SimContent> content,
                         SimCreated created = {});
// The "files" entries of one device in "sim-devices.json"; malformed entries are left out.
void addSimFiles(SimMeter& meter, const nlohmann::json& files);

// The meter's answer to a read of a file: [offset, offset + length), but from the byte before an
// odd offset.
Bytes simFileSlice(const SimNode& file, std::uint32_t offset, std::uint32_t length);

}  // namespace orva::sim
