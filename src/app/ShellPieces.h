#pragma once
// Which status item, window contents and agent server the application uses.
// Until the real ones exist, simple stand-ins (StandIns.h) keep the
// application whole: a plain dashboard placeholder, a bare tray icon, and an
// agent server that reports it is not there.
#include <memory>

#include "app/ShellSeams.h"
#include "services/Services.h"

namespace quorvane {

struct ShellPieces {
  std::unique_ptr<ShellWindows> windows;
  std::unique_ptr<StatusItem> statusItem;
  std::unique_ptr<AgentServerControl> agentServer;
};

// The pieces of the application over the given services. Main thread, after
// the QApplication exists.
ShellPieces standardShellPieces(Services& services);

}  // namespace quorvane
