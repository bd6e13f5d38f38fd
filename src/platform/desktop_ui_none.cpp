#include "platform/desktop_ui.hpp"

namespace orva {

// Builds without a Win32 or AppKit binding: the tray falls back to the keep-alive loop.
std::shared_ptr<DesktopUi> platformDesktopUi() { return nullptr; }

}  // namespace orva
