#pragma once
// Small helpers every view uses: text conversion, the text lookup, and one
// holder for a view's service subscriptions.
#include <QtCore/QString>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/DeviceModels.h"
#include "model/LocalizationManager.h"
#include "platform/Published.h"
#include "services/Services.h"

class QAbstractScrollArea;

namespace quorvane::ui {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }
inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
inline std::string ss(const QString& text) { return text.toStdString(); }
// A typed text trimmed of white space and line breaks at both ends.
inline std::string trimmed(const QString& text) { return trimWhitespaceAndNewlines(text.toStdString()); }

// The text of a key in the interface language, with printf-style arguments.
template <typename... Args>
QString lookup(const Services& services, std::string_view key, Args&&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return qs(services.text->t(key));
  } else {
    return qs(services.text->tf(key, std::forward<Args>(args)...));
  }
}

// The subscriptions of one view; each calls the same handler (the view's
// render). Destroyed with the view, which ends every observation.
// The end of a bridge start or stop a window started: its outcome shows
// through the engine's published state, so only a failure to run at all is
// logged ("Bridge action failed: " and the reason).
void logBridgeTaskFailure(QuorvaneLogger* logger, std::exception_ptr failure);
struct BridgeTaskDone {
  QuorvaneLogger* logger;
  void operator()(std::exception_ptr failure) const { logBridgeTaskFailure(logger, failure); }
};

// Thin, rounded scroll bars without arrows, as the platform's overlay scroll
// bars look, instead of the style's full-width ones.
void useSlimScrollBars(QAbstractScrollArea* area);

class Observations {
 public:
  Observations() = default;
  Observations(const Observations&) = delete;
  Observations& operator=(const Observations&) = delete;

  void add(Subscription subscription) { subscriptions_.push_back(std::move(subscription)); }
  // Observes the language and each given service that is present.
  void observe(const Services& services, const std::function<void()>& onChange, bool devices, bool bridges,
               bool vpn, bool network = false);
  void clear() { subscriptions_.clear(); }

 private:
  std::vector<Subscription> subscriptions_;
};

}  // namespace quorvane::ui
