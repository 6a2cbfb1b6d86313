#pragma once
// A rounded-border text field at the body size, which can show that its text
// is not acceptable (a red outline) and which knows whether the person has
// typed into it since it was last filled by the program.
//
// Views fill it with setProgramText(): that clears the edited flag and never
// runs while the person is typing (see isEdited()). Typing sets the flag, and
// the view clears it once it has stored the text (markStored()).
#include <QtWidgets/QLineEdit>

namespace quorvane::ui {

class TextField : public QLineEdit {
  Q_OBJECT

 public:
  explicit TextField(QWidget* parent = nullptr);

  // Replaces the text as the program; keeps the cursor at the end.
  void setProgramText(const QString& text);
  bool isEdited() const { return edited_; }
  void markStored() { edited_ = false; }
  // The program wrote a value the person's edit stands for (a probe's port).
  void markEdited() { edited_ = true; }

  void setInvalid(bool invalid);
  bool isInvalid() const { return invalid_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool edited_ = false;
  bool invalid_ = false;
};

}  // namespace quorvane::ui
