#pragma once
// The status item, window contents and agent server the application uses:
// the menu bar controller, the dashboard and settings views, and the agent
// tool server, each the process-wide one over the given services.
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
