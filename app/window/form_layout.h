// The main window's controls and their layout: the toolbar, the account editor with the
// account list, the failure and success lists and the status bar, built, sized and named
// (the names are the controls' object names too, so that tests and accessibility tools find
// them as a user's actions reach them). Nothing here is connected to a command: the window
// binds the controls to its own. GUI thread only.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QToolButton>
#include <vector>

class QGridLayout;
class QHBoxLayout;

namespace app {

// The controls, named as the window names them; owned by the window they are laid out in.
struct FormControls {
    QLineEdit *Edit1 = nullptr, *Edit2 = nullptr, *Edit5 = nullptr, *Edit7 = nullptr,
              *Edit8 = nullptr, *Edit10 = nullptr, *Edit14 = nullptr;
    QCheckBox *CheckBox3 = nullptr, *CheckBox4 = nullptr, *CheckBox5 = nullptr;
    QPlainTextEdit *Memo4 = nullptr, *okrelay = nullptr, *badrelay = nullptr;
    QToolButton *SpeedButton4 = nullptr, *SpeedButton5 = nullptr, *SpeedButton6 = nullptr,
                *SpeedButton2 = nullptr, *SpeedButton8 = nullptr, *SpeedButton1 = nullptr,
                *SpeedButton11 = nullptr, *SpeedButton12 = nullptr;
    QToolButton* SignInButton = nullptr; // "登录...": shown for an account that signs in
    std::vector<QLabel*> StatusBar1;     // the seven panels
};

class FormLayout {
  public:
    // Builds the controls into `window` (its font, toolbar, central widget and status bar).
    static void Build(QMainWindow& window, FormControls& controls);

  private:
    FormLayout(QMainWindow& window, FormControls& controls) : window_(window), c_(controls) {}
    void BuildWidgets();
    void BuildToolbar();
    // The account editor: its fields, check boxes, buttons and the account list.
    QWidget* BuildEditor(QWidget* parent);
    // The editor's row of account buttons with the field of the address being sent to.
    QHBoxLayout* BuildEditorButtons(QWidget* editor);
    // The fields' widths: by their columns' stretch, not by their captions.
    void SizeEditorFields(QGridLayout* grid);
    void BuildStatusBar();
    void NameControls();

    QMainWindow& window_;
    FormControls& c_;
};

} // namespace app
