#pragma once
// The general settings: the interface language (applied to every open window
// at once and stored), launch at login (the switch shows the state read back
// from the system), the agent server's status and the network path. A form of
// four grouped sections, each with its header above it.
#include <QtWidgets/QWidget>

#include "services/Services.h"
#include "ui/components/ViewSupport.h"

class QVBoxLayout;

namespace quorvane::ui {

class FilledBox;
class Label;
class MenuPicker;
class Toggle;

// One section of a grouped form: a header and a rounded box of rows.
class FormSection : public QWidget {
  Q_OBJECT

 public:
  explicit FormSection(const char* objectName, QWidget* parent = nullptr);
  void setHeader(const QString& text);
  QVBoxLayout* rows() const { return rows_; }

 private:
  Label* header_ = nullptr;
  FilledBox* box_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
};

class GeneralSettingsTabView : public QWidget {
  Q_OBJECT

 public:
  explicit GeneralSettingsTabView(Services services, QWidget* parent = nullptr);

  void render();

 private:
  void build();

  Services services_;
  Observations observations_;

  FormSection* languageSection_ = nullptr;
  Label* languageLabel_ = nullptr;
  MenuPicker* languagePicker_ = nullptr;
  FormSection* integrationSection_ = nullptr;
  Toggle* launchAtLogin_ = nullptr;
  FormSection* agentSection_ = nullptr;
  Label* agentTitle_ = nullptr;
  Label* agentDescription_ = nullptr;
  Label* agentStatus_ = nullptr;
  FormSection* networkSection_ = nullptr;
  Label* networkLabel_ = nullptr;
  Label* networkPath_ = nullptr;
};

}  // namespace quorvane::ui
