/*
 * Plays a desktop by turning each toolkit call into a recorded event and each scripted click into
 * a call of the stored menu or notification handlers. Clicks reach run() through a queue, filled
 * by the test or from the clicks file, and play() finds the handler to call. One mutex guards the
 * shared state and one condition variable announces its changes, for run(), held windows, held
 * choosers and waiting tests alike. The mutex is not recursive, so it is released before record()
 * or a handler is called.
 */
#include "sim/sim_desktop.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orva::sim {
namespace {

using namespace std::chrono_literals;

constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// Compares only the first eight bytes with the signature, so a missing or shorter file fails but a
// file damaged further on passes.
bool readablePng(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[8] = {};
    return in.read(head, sizeof head) && std::equal(head, head + 8, kPngSignature);
}

}  // namespace

SimDesktop::SimDesktop(std::string_view system, std::string folderAnswer,
                       std::optional<std::filesystem::path> fileFolder)
    : os_(OperatingSystem::parse(system)), fileFolder_(std::move(fileFolder)), folderAnswer_(std::move(folderAnswer)) {
    // Append mode keeps the events of earlier runs in the file. Without a folder the stream stays
    // closed and record() writes to memory only.
    if (fileFolder_) eventsFile_.open(*fileFolder_ / "sim-desktop-events.jsonl", std::ios::app | std::ios::binary);
}

SimDesktop::~SimDesktop() = default;

std::shared_ptr<SimDesktop> SimDesktop::fromFolder(const std::filesystem::path& folder) {
    const auto file = folder / "sim-desktop.json";
    if (!std::filesystem::exists(file)) return nullptr;
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const Json description = parseOutsideJson(text.str());
    // A document that is not an object counts as having no system, so it is judged by the platform
    // test below.
    const Json system = description.is_object() ? description.value("system", Json()) : Json();
    const OperatingSystem os = OperatingSystem::parse(system.is_string() ? system.get<std::string>() : "");
    if (!os.is(OsKind::Windows) && !os.is(OsKind::Darwin))
        throw std::runtime_error("sim-desktop.json: \"system\" must be \"windows\" or \"darwin\"");
    const Json answer = description.value("folder", Json(""));
    if (!answer.is_string()) throw std::runtime_error("sim-desktop.json: \"folder\" must be a text");
    return std::make_shared<SimDesktop>(os.name, answer.get<std::string>(), folder);
}

WindowsShell* SimDesktop::windowsShell() { return os_.is(OsKind::Windows) ? this : nullptr; }
MenuBarApp* SimDesktop::menuBarApp() { return os_.is(OsKind::Darwin) ? this : nullptr; }

// Writing the file and the list under one lock gives both the same order. The flush lets another
// process read an event as soon as it is recorded, and the notification wakes waitForEvents().
void SimDesktop::record(Json event) {
    std::lock_guard lock(mutex_);
    if (eventsFile_.is_open()) eventsFile_ << event.dump() << '\n' << std::flush;
    events_.push_back(std::move(event));
    changed_.notify_all();
}

void SimDesktop::createNotifyIcon(const std::string& name, const std::filesystem::path& imagePath,
                                  std::vector<TrayMenuItem> menu, NotifyHandler onNotify) {
    if (!readablePng(imagePath)) throw std::runtime_error("cannot read the icon image " + imagePath.string());
    Json items = Json::array();
    for (const auto& item : menu) items.push_back(item.text);
    {
        std::lock_guard lock(mutex_);
        menu_ = std::move(menu);
        onNotify_ = std::move(onNotify);
    }
    // Recorded after the menu is stored, so a test that has waited for the "menu" event can click
    // its items at once.
    record({{"event", "menu"}, {"name", name}, {"image", imagePath.string()}, {"items", items}});
}

void SimDesktop::create(const std::string& name, const std::filesystem::path& iconPath, std::vector<std::string> titles,
                        ClickHandler onClick) {
    Json items = Json::array();
    for (const auto& title : titles) items.push_back(title);
    {
        std::lock_guard lock(mutex_);
        titles_ = std::move(titles);
        onClick_ = std::move(onClick);
    }
    record({{"event", "menu"}, {"name", name}, {"image", iconPath.string()}, {"items", items}});
}

void SimDesktop::setVisible(bool visible) {
    {
        std::lock_guard lock(mutex_);
        visible_ = visible;
    }
    record({{"event", "visible"}, {"value", visible}});
}

void SimDesktop::stopIcon() { quit(); }

void SimDesktop::quit() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    record({{"event", "quit"}});
}

// Plays clicks on the calling thread until quit() or stopIcon(). `stopped_` is never reset: a stop
// before run() makes it return without playing anything, and clicks still queued at a stop are
// dropped.
void SimDesktop::run() {
    if (os_.is(OsKind::Windows)) setVisible(true);
    std::unique_lock lock(mutex_);
    running_ = true;
    changed_.notify_all();
    while (!stopped_) {
        // The file is read only when the queue is empty, so clicks already queued go first.
        // readClicksFile() takes the mutex itself, hence the unlock around it.
        if (clicks_.empty()) {
            lock.unlock();
            readClicksFile();
            lock.lock();
        }
        if (!clicks_.empty()) {
            const std::string line = clicks_.front();
            clicks_.pop_front();
            lock.unlock();
            play(line);
            lock.lock();
            continue;
        }
        // Nothing signals a line appended to the file, so the wait is cut to 20 ms to poll it.
        // This also bounds the delay of a quit() that arrived while the lock was released above.
        changed_.wait_for(lock, 20ms);
    }
    running_ = false;
}

void SimDesktop::readClicksFile() {
    if (!fileFolder_) return;
    std::ifstream in(*fileFolder_ / "sim-desktop-clicks", std::ios::binary);
    if (!in) return;
    // Each call opens the file anew and continues at the byte after the last whole line taken. The
    // offset starts at 0, so lines present before the start are played too.
    in.seekg(static_cast<std::streamoff>(clicksRead_));
    std::string line;
    std::vector<std::string> lines;
    // Only whole lines: a writer may be half way through the next one.
    while (std::getline(in, line) && !in.eof()) {
        // Counted before the '\r' is removed, plus one for the '\n': "Show\r\n" advances the
        // offset by 6, though the click is the 4 letters "Show". Counting later would make the
        // next read start inside a line.
        clicksRead_ += line.size() + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    std::lock_guard lock(mutex_);
    for (auto& click : lines) clicks_.push_back(std::move(click));
}

// Runs one click on the calling thread. "notify 515" calls the notify handler with 0 and 515;
// another line is looked up as a menu text first, then as a title, and is ignored when neither
// matches.
void SimDesktop::play(const std::string& line) {
    if (line.rfind("notify ", 0) == 0) {
        NotifyHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = onNotify_;
        }
        if (handler) handler(0, std::stoll(line.substr(7)));
        return;
    }
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        // The scan does not stop at a match, so of several items with the same text the last one
        // decides.
        for (const auto& item : menu_)
            if (item.text == line) action = item.action;
        const bool titled = !line.empty() && std::find(titles_.begin(), titles_.end(), line) != titles_.end();
        // The handler and the line are copied into the action, because it runs after the lock is
        // gone and the members may have been replaced by then.
        if (!action && titled && onClick_) action = [handler = onClick_, line] { handler(line); };
    }
    if (action) action();
}

void SimDesktop::showTextWindow(const TextWindowOptions& window) {
    std::unique_lock lock(mutex_);
    // A failing window throws before anything is recorded, so it leaves no "window" event.
    if (windowsFail_) throw std::runtime_error("no display to open a window on");
    lock.unlock();
    record({{"event", "window"},
            {"title", window.title},
            {"width", window.width},
            {"height", window.height},
            {"text", window.text},
            {"wordWrap", window.wordWrap},
            {"readOnly", window.readOnly},
            {"padding", window.padding}});
    lock.lock();
    ++windowsOpen_;
    changed_.notify_all();
    // Remembers the closing count at opening, so closeWindows() ends the windows open now and not
    // later ones. If the count is 2 here, a close makes it 3 and this wait ends; a window opened
    // afterwards starts from 3 and stays.
    const unsigned closing = windowsClosing_;
    changed_.wait(lock, [&] { return !windowsHeld_ || windowsClosing_ != closing; });
    --windowsOpen_;
    changed_.notify_all();
}

std::string SimDesktop::chooseFolder() {
    std::unique_lock lock(mutex_);
    ++choosersShown_;
    changed_.notify_all();
    // The answer is read after the wait, so setFolderAnswer() can still change it while the
    // chooser is held.
    changed_.wait(lock, [&] { return !chooserHeld_; });
    return folderAnswer_;
}

void SimDesktop::shellOpen(const std::string& path) { record({{"event", "shell-open"}, {"path", path}}); }

void SimDesktop::openInBrowser(const std::string& url) { record({{"event", "browser"}, {"url", url}}); }

void SimDesktop::notify(const std::string& title, const std::string& subtitle, const std::string& message) {
    record({{"event", "notification"}, {"title", title}, {"subtitle", subtitle}, {"message", message}});
}

void SimDesktop::alert(const std::string& title, const std::string& message, const std::string& button) {
    record({{"event", "alert"}, {"title", title}, {"message", message}, {"button", button}});
}

std::vector<Json> SimDesktop::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Json> SimDesktop::events(const std::string& kind) const {
    std::vector<Json> chosen;
    // events() returns a copy, so moving elements out of it leaves the recorded list untouched.
    for (auto& event : events())
        if (event["event"] == kind) chosen.push_back(std::move(event));
    return chosen;
}

bool SimDesktop::waitForEvents(const std::string& kind, std::size_t count, std::chrono::milliseconds timeout) const {
    // Counts all events since the start, not since this call, so it returns at once when enough
    // are already there, and false when the time runs out.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                      [&](const Json& e) { return e["event"] == kind; })) >= count;
    });
}

void SimDesktop::click(const std::string& line) {
    std::lock_guard lock(mutex_);
    clicks_.push_back(line);
    changed_.notify_all();
}

void SimDesktop::clickNow(const std::string& line) { play(line); }

void SimDesktop::setFolderAnswer(std::string folder) {
    std::lock_guard lock(mutex_);
    folderAnswer_ = std::move(folder);
}

void SimDesktop::holdChooser() {
    std::lock_guard lock(mutex_);
    chooserHeld_ = true;
}

void SimDesktop::releaseChooser() {
    std::lock_guard lock(mutex_);
    chooserHeld_ = false;
    changed_.notify_all();
}

int SimDesktop::choosersShown() const {
    std::lock_guard lock(mutex_);
    return choosersShown_;
}

void SimDesktop::holdWindows() {
    std::lock_guard lock(mutex_);
    windowsHeld_ = true;
}

// Affects only windows already counted as open. The "window" event comes slightly earlier than
// that, so a test should wait with waitForWindowsOpen() before closing.
void SimDesktop::closeWindows() {
    std::lock_guard lock(mutex_);
    ++windowsClosing_;
    changed_.notify_all();
}

int SimDesktop::windowsOpen() const {
    std::lock_guard lock(mutex_);
    return windowsOpen_;
}

bool SimDesktop::waitForWindowsOpen(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Tests for the exact count, which is why showTextWindow() notifies on closing too. A window
    // that is not held opens and closes under one lock, so it is never seen here.
    return changed_.wait_for(lock, timeout, [&] { return windowsOpen_ == count; });
}

void SimDesktop::failWindows() {
    std::lock_guard lock(mutex_);
    windowsFail_ = true;
}

bool SimDesktop::iconVisible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

bool SimDesktop::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace orva::sim
