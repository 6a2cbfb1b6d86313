/*
 * Builds the general settings form once in build() and refreshes every text and state in render(),
 * which runs at construction and again whenever the observed services, the launch-at-login value
 * or the agent server report a change. FormSection supplies each group: a secondary-tone header
 * above a filled, rounded box whose nested rows layout the tab fills. User input goes straight to
 * the services: the language picker to the text service, the switch to the launch-at-login
 * manager. The widgets then show what those services report back, read again in render().
 */
#include "ui/settings/GeneralSettingsTabView.h"

#include <QtWidgets/QBoxLayout>

#include "model/LaunchAtLoginManager.h"
#include "ui/components/FilledBox.h"
#include "ui/components/Label.h"
#include "ui/components/MenuPicker.h"
#include "ui/components/Toggle.h"

namespace quorvane::ui {

// --- a section ----------------------------------------------------------------------

FormSection::FormSection(const char* objectName, QWidget* parent) : QWidget(parent) {
  setObjectName(QLatin1String(objectName));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  header_ = new Label(textFont(TextStyle::subheadline, true), {Tone::secondary}, this);
  // The header's object name is derived from the section's, so "languageSection" gives
  // "languageSectionHeader".
  header_->setObjectName(QLatin1String(objectName) + QStringLiteral("Header"));
  header_->setContentsMargins(4, 0, 0, 0);
  column->addWidget(header_);
  box_ = new FilledBox(Paint{Tone::secondary, 0.07}, 8, 12, 10, 0, this);
  rows_ = new QVBoxLayout();
  rows_->setSpacing(8);
  // Rows the tab adds through rows() land in this nested layout, stretched across the box's row.
  box_->row()->addLayout(rows_, 1);
  column->addWidget(box_);
}

void FormSection::setHeader(const QString& text) { header_->setPlainText(text); }

// --- the tab --------------------------------------------------------------------------

GeneralSettingsTabView::GeneralSettingsTabView(Services services, QWidget* parent)
    : QWidget(parent), services_(services) {
  setObjectName(QStringLiteral("generalSettingsTab"));
  build();
  const auto onChange = [this] { render(); };
  // With the network flag set, changes the network service publishes also re-render the path line.
  observations_.observe(services_, onChange, false, false, false, /*network=*/true);
  // The manager may be absent; the subscription ignores the value it is given, because render()
  // reads it back itself.
  if (services_.launchAtLogin) {
    observations_.add(services_.launchAtLogin->isEnabled.subscribe([this](const bool&) { render(); }));
  }
  if (services_.agentServer) observations_.add(services_.agentServer->observe(onChange));
  // build() leaves every label empty; this first render fills them before the tab is shown.
  render();
}

void GeneralSettingsTabView::build() {
  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(16, 16, 16, 16);
  form->setSpacing(18);

  languageSection_ = new FormSection("languageSection", this);
  auto* languageRow = new QHBoxLayout();
  languageLabel_ = new Label(textFont(TextStyle::body), {Tone::primary}, "languageLabel", this);
  languageRow->addWidget(languageLabel_);
  languageRow->addStretch(1);
  languagePicker_ = new MenuPicker(this);
  languagePicker_->setObjectName(QStringLiteral("languagePicker"));
  {
    QStringList names;
    // The options follow kAllAppLanguages in order, so a picker index is an index into that array;
    // both the handler below and render() rely on this.
    for (auto language : kAllAppLanguages) names << qs(displayName(language));
    languagePicker_->setOptions(names);
  }
  connect(languagePicker_, &QComboBox::activated, this, [this](int index) {
    // Only indexes 0 to 3 are acted on, the same range render() walks, and nothing happens without
    // a text service.
    if (index < 0 || index >= 4 || !services_.text) return;
    services_.text->setLanguage(kAllAppLanguages[index]);
  });
  languageRow->addWidget(languagePicker_);
  languageSection_->rows()->addLayout(languageRow);
  form->addWidget(languageSection_);

  integrationSection_ = new FormSection("integrationSection", this);
  launchAtLogin_ = new Toggle(this);
  launchAtLogin_->setObjectName(QStringLiteral("launchAtLoginSwitch"));
  launchAtLogin_->setFont(textFont(TextStyle::body));
  // clicked comes only from the user, not from setChecked() in render().
  connect(launchAtLogin_, &QCheckBox::clicked, this, [this](bool wanted) {
    if (services_.launchAtLogin) services_.launchAtLogin->setEnabled(wanted);
    // The switch shows what the system holds now, also when that refused.
    render();
  });
  integrationSection_->rows()->addWidget(launchAtLogin_);
  form->addWidget(integrationSection_);

  agentSection_ = new FormSection("agentSection", this);
  auto* agentRow = new QHBoxLayout();
  auto* agentText = new QVBoxLayout();
  agentText->setSpacing(2);
  agentTitle_ = new Label(textFont(TextStyle::body), {Tone::primary}, "agentTitle", this);
  agentTitle_->setWordWrap(true);
  agentDescription_ = new Label(textFont(TextStyle::caption), {Tone::secondary}, "agentDescription", this);
  agentDescription_->setWordWrap(true);
  agentText->addWidget(agentTitle_);
  agentText->addWidget(agentDescription_);
  agentRow->addLayout(agentText, 1);
  agentStatus_ = new Label(textFont(TextStyle::caption, true), {Tone::green}, "agentStatus", this);
  agentRow->addWidget(agentStatus_);
  agentSection_->rows()->addLayout(agentRow);
  form->addWidget(agentSection_);

  networkSection_ = new FormSection("networkSection", this);
  auto* networkRow = new QHBoxLayout();
  networkLabel_ = new Label(textFont(TextStyle::body), {Tone::primary}, "networkLabel", this);
  networkRow->addWidget(networkLabel_);
  networkPath_ = new Label(textFont(TextStyle::body), {Tone::secondary}, "networkPath", this);
  networkPath_->setWordWrap(true);
  networkPath_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  networkRow->addWidget(networkPath_, 1);
  networkSection_->rows()->addLayout(networkRow);
  form->addWidget(networkSection_);
  // The trailing stretch keeps the four sections packed at the top of the tab.
  form->addStretch(1);
}

void GeneralSettingsTabView::render() {
  languageSection_->setHeader(lookup(services_, "settings.language_section"));
  languageLabel_->setPlainText(lookup(services_, "settings.language_label"));
  if (services_.text) {
    // Selects the picker entry whose language equals the current one, e.g. index 2 when the third
    // language is active; with no match the picker keeps its previous selection.
    for (int i = 0; i < 4; ++i) {
      if (kAllAppLanguages[i] == services_.text->currentLanguage().get()) languagePicker_->setSelectedIndex(i);
    }
  }

  integrationSection_->setHeader(lookup(services_, "settings.system_integration"));
  launchAtLogin_->setLabel(lookup(services_, "settings.launch_at_login"));
  {
    // Blocks the switch's signals while its state is set from the manager, so this update is not
    // taken as user input.
    const QSignalBlocker blocker(launchAtLogin_);
    // No manager means the switch shows off.
    launchAtLogin_->setChecked(services_.launchAtLogin && services_.launchAtLogin->isEnabled.get());
  }

  agentSection_->setHeader(lookup(services_, "settings.mcp_section"));
  agentTitle_->setPlainText(lookup(services_, "settings.mcp_title"));
  agentDescription_->setPlainText(lookup(services_, "settings.mcp_desc"));
  // Without a server to ask (none was started), it is not running either.
  const bool running = services_.agentServer && services_.agentServer->isRunning();
  agentStatus_->setPlainText(lookup(services_, running ? "settings.mcp_running" : "settings.mcp_stopped"));
  // Running shows the "running" text in green, anything else the "stopped" text in orange.
  agentStatus_->setPaint({running ? Tone::green : Tone::orange});

  networkSection_->setHeader(lookup(services_, "settings.network_section"));
  networkLabel_->setPlainText(lookup(services_, "settings.network_main_path"));
  // No network service leaves the path empty.
  networkPath_->setPlainText(services_.network ? qs(services_.network->currentPathDescription()) : QString());
}

}  // namespace quorvane::ui
