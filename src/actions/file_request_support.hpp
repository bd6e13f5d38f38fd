#pragma once
// What the meter file requests share: reading a meter's folder tree afresh, the texts of their
// parameters, and feeding a file answer from a transfer or from a stored copy.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "files/file_transfers.hpp"
#include "files/folder_parser.hpp"
#include "files/meter_file_store.hpp"

namespace orva {

class FileAnswer;
class connectionHelper;

inline constexpr const char* kFileNotFound = "File not found";
inline constexpr const char* kUnsafeFileName =
    "The file name cannot be sent to a meter (it is empty or holds \",\" \";\" \"#\" or control characters)";
// A producer waiting for its client holds one piece.
inline constexpr std::size_t kStoredCopyPiece = 64 << 10;

// The address of the meter's working folder (the second field of its working disk).
std::int64_t workingFolderAddress(connectionHelper& meter);
// The meter's tree from its working folder down, read afresh; also its last tree from now on.
std::shared_ptr<const FolderTree> readMeterTree(connectionHelper& meter);

// The serial text a "device" parameter stands for: a text as it is, an integer in decimal,
// "None" for null.
std::string deviceText(const nlohmann::ordered_json& device);
// The part of a meter path after its last "/".
std::string fileNameOf(const std::string& path);
// Whether the file name of `path` can be sent in a meter command.
bool sendableFileName(const std::string& path);

// A transfer streamed into a file answer: every chunk appended, the answer ready after the last
// one and failed (so that it ends short) on any failure; `what` names the file in log lines.
TransferCallbacks answerFeed(std::shared_ptr<FileAnswer> answer, std::string what);

// Copies a stored file to `sink` in pieces of at most 64 KiB; false when the sink refused a piece.
// Throws when the copy cannot be read to its end.
bool copyStoredFile(StoredFile& file, const std::function<bool(std::string)>& sink);

}  // namespace orva
