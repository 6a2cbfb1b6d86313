#pragma once
// Scenes of the picture gallery. A scene builds one window or view over a
// fresh set of in-memory services, puts the services into the state it shows,
// and may act on the view once it is on screen (type, press, open an editor).
// The gallery lays it out at the scene's width, with the height the content
// asks for, and writes "<name>-<language>-<light|dark>.png".
//
// To add scenes: write a function returning a SceneList in a new file of this
// folder and add it to sceneGroups() in GalleryMain.cpp.
#include <QtWidgets/QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "model/DeviceModels.h"
#include "model/LocalizationManager.h"
#include "services/InMemoryServices.h"

namespace quorvane::gallery {

struct SceneContext {
  InMemoryServices& services;
  AppLanguage language;
  bool dark;
};

struct Scene {
  std::string name;
  // The width the view is laid out at (without the gallery's margin).
  int width = 712;
  std::function<QWidget*(SceneContext&)> build;
  // Runs after the view is shown and laid out; may be empty.
  std::function<void(SceneContext&, QWidget*)> afterShow;
};

using SceneList = std::vector<Scene>;

SceneList deviceCardScenes();
SceneList addDeviceSheetScenes();
SceneList menuBarPopoverScenes();
SceneList mainWindowScenes();

// A sample phone profile for scenes.
PairedDevice sampleDevice(std::string id, std::string name, std::string lanIP, std::string manualIP,
                          DeviceIPType route, VPNProviderType provider = VPNProviderType::tailscale);

// Lets queued events and posted tasks run for a moment.
void settle(std::chrono::milliseconds duration = std::chrono::milliseconds(50));

}  // namespace quorvane::gallery
