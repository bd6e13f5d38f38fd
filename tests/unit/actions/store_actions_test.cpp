// The download store requests over a store the test plays and simulated meters: what each
// request checks before it asks the store, and what the client is answered.
#include <gtest/gtest.h>

#include "actions/store_actions.hpp"
#include "unit/actions/file_request_rig.hpp"

namespace orva {
namespace {

using test::FileRig;
using test::json;

// Answers from flags the test sets and writes down what it was asked. Fetches and deletions are
// appended, while the asked types are replaced by each listing.
class PlayedStore : public DownloadStore {
public:
    bool available() const override { return ready; }
    bool isFileDownloaded(const std::string& serial, const std::string& path) override {
        return stored.count({serial, path}) > 0;
    }
    StoredFile openDownloadedFile(const std::string&, const std::string&) override {
        // Opening always fails, so a request that tried to read a stored file would show up as an
        // error.
        throw std::runtime_error("gettingNonExistingFile");
    }
    void fileDeletedFromDevice(const std::string&, const std::string&) override {}
    nlohmann::ordered_json listStoredFiles(const std::vector<std::string>& types) override {
        askedTypes = types;
        // The same single entry whatever types are asked for. The filter is checked through
        // askedTypes instead.
        return nlohmann::ordered_json::array({{{"serial", "34567"}}});
    }
    StoreFetch fetchIntoStore(const std::string& serial, const DeviceFile& file, bool force) override {
        // Noted before the answer is chosen, so a fetch that is turned away appears as well. A
        // forced one reads "34567 /A.KXL force".
        fetches.push_back(serial + " " + file.pathText() + (force ? " force" : ""));
        // If several flags are set, this one wins, then notTaken, then busy.
        if (storedMeanwhile) return StoreFetch::AlreadyStored;
        return notTaken ? StoreFetch::MeterNotTaken : busy ? StoreFetch::BeingDownloaded : StoreFetch::Started;
    }
    StoreDeletion deleteFromStore(const std::string& serial, const std::string& afdPath) override {
        deletions.push_back(serial + " " + afdPath);
        // One path counts as stored, whatever the serial.
        return afdPath == "/store/34567/A.KXL" ? StoreDeletion::Deleted : StoreDeletion::NotFound;
    }

    bool ready = true;
    bool busy = false;
    bool notTaken = false;
    bool storedMeanwhile = false;  // the copy ended between the lookup and the fetch
    std::set<std::pair<std::string, std::string>> stored;
    std::vector<std::string> askedTypes;
    std::vector<std::string> fetches;
    std::vector<std::string> deletions;
};

// A meter with one file at the top and one in a folder, beside an empty store. The store is shared
// with the action, so the test can change its flags and read its records while the action exists.
struct StoreRig {
    StoreRig() {
        auto meter = files.meter("34567");
        FileRig::file(*meter, "/A.KXL", 10);
        FileRig::file(*meter, "/DIR/B.KXL", 10);
    }
    FileRig files;
    std::shared_ptr<PlayedStore> store = std::make_shared<PlayedStore>();
};

// Reduces a reply to one text for the tables: ok, or the error message, with "?" for an error that
// has none. The reply must hold a Status, since a const lookup does not add a missing key.
std::string statusOf(const json& reply) {
    return reply["Status"] == "ok" ? "ok" : reply.value("StatusMessage", std::string("?"));
}

TEST(StoreRequests, FetchingIntoTheStore) {
    // An empty setUp leaves the store as it is. An empty fetches list means the request must end
    // before it asks the store to copy anything.
    struct Case {
        const char* what;
        json params;
        std::function<void(PlayedStore&)> setUp;
        std::string answer;
        std::vector<std::string> fetches;
    };
    // The cases follow the request's checks: the device, the store, a copy already stored, the
    // meter, the file, and last the store's own answer to the fetch. The full path is needed, so
    // B.KXL alone is not found although /DIR/B.KXL exists. A missing value ends the same way.
    const Case cases[] = {
        {"no device", json::object(), {}, "The \"device\" parameter is missing", {}},
        {"device null", {{"device", nullptr}, {"value", "/A.KXL"}}, {}, "The \"device\" parameter is missing", {}},
        {"no store",
         {{"device", "34567"}, {"value", "/A.KXL"}},
         [](PlayedStore& s) { s.ready = false; },
         "The download store is not available",
         {}},
        {"stored already",
         {{"device", "34567"}, {"value", "/A.KXL"}},
         [](PlayedStore& s) {
             s.stored.insert({"34567", "/A.KXL"});
         },
         "file already downloaded",
         {}},
        {"stored already, meter absent",
         {{"device", "11111"}, {"value", "/A.KXL"}},
         [](PlayedStore& s) {
             // The fleet has no meter 11111, yet the answer is about the stored copy. The store is
             // looked up before the meter, so a copy is recognised with its meter absent.
             s.stored.insert({"11111", "/A.KXL"});
         },
         "file already downloaded",
         {}},
        {"meter absent", {{"device", "11111"}, {"value", "/A.KXL"}}, {}, "Device not found", {}},
        {"no such file", {{"device", "34567"}, {"value", "/NOPE.KXL"}}, {}, "File not found", {}},
        {"a bare name", {{"device", "34567"}, {"value", "B.KXL"}}, {}, "File not found", {}},
        {"no value", {{"device", "34567"}}, {}, "File not found", {}},
        {"started", {{"device", "34567"}, {"value", "/DIR/B.KXL"}}, {}, "ok", {"34567 /DIR/B.KXL"}},
        {"a number for the device", {{"device", 34567}, {"value", "/A.KXL"}}, {}, "ok", {"34567 /A.KXL"}},
        {"forced",
         {{"device", "34567"}, {"value", "/A.KXL"}, {"force", true}},
         [](PlayedStore& s) {
             // The file is stored here too, but force passes over that lookup and is handed on to
             // the store.
             s.stored.insert({"34567", "/A.KXL"});
         },
         "ok",
         {"34567 /A.KXL force"}},
        {"being copied",
         {{"device", "34567"}, {"value", "/A.KXL"}},
         [](PlayedStore& s) { s.busy = true; },
         "File is beeing downloaded",
         {"34567 /A.KXL"}},
        {"meter listed, not yet taken in by the store",
         {{"device", "34567"}, {"value", "/A.KXL"}},
         [](PlayedStore& s) { s.notTaken = true; },
         "Device not found",
         {"34567 /A.KXL"}},
        {"stored while the meter was read",
         {{"device", "34567"}, {"value", "/A.KXL"}},
         [](PlayedStore& s) { s.storedMeanwhile = true; },
         "file already downloaded",
         {"34567 /A.KXL"}},
    };
    for (const auto& c : cases) {
        // A new rig for each case, since setUp changes the flags and the records would add up.
        StoreRig rig;
        // Calling an empty std::function throws, so cases without a setup are passed over.
        if (c.setUp) c.setUp(*rig.store);
        downloadFileAfdAction action(rig.files.fleet.listing(), rig.store);
        const json reply = test::run(action, test::withParams(c.params));
        EXPECT_EQ(statusOf(reply), c.answer) << c.what << " " << reply.dump();
        EXPECT_EQ(rig.store->fetches, c.fetches) << c.what;
    }
}

TEST(StoreRequests, DeletingFromTheStore) {
    struct Case {
        const char* what;
        json params;
        std::string answer;
        std::vector<std::string> deletions;
    };
    // The value is a path in the store, not one on the meter. A missing value or one that is no
    // text is answered as not found without asking the store, while an unknown path does reach it.
    // A number for the device is turned into text.
    const Case cases[] = {
        {"no device", {{"value", "/store/34567/A.KXL"}}, "The \"device\" parameter is missing", {}},
        {"no value", {{"device", "34567"}}, "File not found", {}},
        {"a value that is no text", {{"device", "34567"}, {"value", 5}}, "File not found", {}},
        {"not stored",
         {{"device", "34567"}, {"value", "/store/34567/B.KXL"}},
         "File not found",
         {"34567 /store/34567/B.KXL"}},
        {"deleted", {{"device", 34567}, {"value", "/store/34567/A.KXL"}}, "ok", {"34567 /store/34567/A.KXL"}},
    };
    for (const auto& c : cases) {
        StoreRig rig;
        deleteFileAfdAction action(rig.store);
        const json reply = test::run(action, test::withParams(c.params));
        EXPECT_EQ(statusOf(reply), c.answer) << c.what << " " << reply.dump();
        EXPECT_EQ(rig.store->deletions, c.deletions) << c.what;
        // A successful deletion carries no Response either.
        EXPECT_FALSE(reply.contains("Response")) << c.what;
    }
    StoreRig closed;
    // The path x is not stored and would give "File not found", so this answer shows that
    // availability is checked first.
    closed.store->ready = false;
    deleteFileAfdAction action(closed.store);
    EXPECT_EQ(statusOf(test::run(action, test::withParams({{"device", "34567"}, {"value", "x"}}))),
              "The download store is not available");
}

TEST(StoreRequests, ListingTheStore) {
    StoreRig rig;
    GetDbFiles action(rig.store);
    const json reply = test::run(action, test::withParams({{"types", {".KXL"}}}));
    EXPECT_EQ(reply["Status"], "ok");
    EXPECT_EQ(reply["Response"][0]["serial"], "34567");
    EXPECT_EQ(rig.store->askedTypes, (std::vector<std::string>{".KXL"}));
    // Without Params the store is asked with an empty list. The .KXL left by the request before
    // must be gone.
    test::run(action, json::object());
    EXPECT_TRUE(rig.store->askedTypes.empty());
    // The existing action sees the change, because availability is asked on each request and not
    // kept from construction.
    rig.store->ready = false;
    EXPECT_EQ(statusOf(test::run(action, json::object())), "The download store is not available");
}

}  // namespace
}  // namespace orva
