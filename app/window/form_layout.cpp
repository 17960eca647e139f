#include "app/window/form_layout.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

namespace app {

namespace {

QLabel* CaptionBar(const char* text, QWidget* parent) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setFixedHeight(21);
    label->setStyleSheet("background: palette(button); padding-left: 4px;");
    return label;
}

// An eye, drawn: no icon theme can be counted on without a desktop.
QIcon EyeIcon(const QColor& colour) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 1.4));
    QPainterPath lid;
    lid.moveTo(1.5, 8);
    lid.quadTo(8, 1, 14.5, 8);
    lid.quadTo(8, 15, 1.5, 8);
    painter.drawPath(lid);
    painter.setBrush(colour);
    painter.drawEllipse(QPointF(8, 8), 2.3, 2.3);
    return QIcon(pixmap);
}

// The password stays masked, as in every mail program, until the eye inside the field is
// toggled on; what the field holds is unchanged either way.
void MaskPassword(QLineEdit* field) {
    field->setEchoMode(QLineEdit::Password);
    QAction* reveal = field->addAction(EyeIcon(field->palette().color(QPalette::Text)),
                                       QLineEdit::TrailingPosition);
    reveal->setObjectName(QStringLiteral("revealPassword"));
    reveal->setCheckable(true);
    reveal->setToolTip(QString::fromUtf8("显示密码"));
    QObject::connect(reveal, &QAction::toggled, field, [field, reveal](bool shown) {
        field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        reveal->setToolTip(QString::fromUtf8(shown ? "隐藏密码" : "显示密码"));
    });
}

QPlainTextEdit* ListBox(QWidget* parent) {
    auto* box = new QPlainTextEdit(parent);
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    return box;
}

} // namespace

void FormLayout::Build(QMainWindow& window, FormControls& controls) {
    FormLayout layout(window, controls);
    layout.BuildWidgets();
    layout.NameControls();
}

void FormLayout::BuildWidgets() {
    // SimSun where installed, else the CJK font the set-up installs.
    QFont font;
    font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("Noto Sans CJK SC")});
    font.setPointSize(9);
    window_.setFont(font);
    auto* central = new QWidget(&window_);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    BuildToolbar();
    column->addWidget(BuildEditor(central));
    column->addWidget(CaptionBar("发送失败记录", central));
    c_.badrelay = ListBox(central);
    c_.badrelay->setFixedHeight(107);
    column->addWidget(c_.badrelay);
    column->addWidget(CaptionBar("发送成功记录", central));
    c_.okrelay = ListBox(central);
    column->addWidget(c_.okrelay, 1);
    window_.setCentralWidget(central);
    BuildStatusBar();
}

void FormLayout::BuildToolbar() {
    auto* toolbar = window_.addToolBar(QString());
    toolbar->setMovable(false);
    toolbar->setFixedHeight(33);
    auto tool = [&](const char* caption, const char* hint) {
        auto* b = new QToolButton(toolbar);
        b->setText(QString::fromUtf8(caption));
        b->setToolTip(QString::fromUtf8(hint));
        b->setFixedSize(60, 22);
        toolbar->addWidget(b);
        return b;
    };
    c_.SpeedButton4 = tool("测试", "单发一个电邮");
    c_.SpeedButton5 = tool("主页", "访问Vantro网站");
    c_.SpeedButton6 = tool("关于", "关于软件版权");
    c_.SpeedButton2 = tool("邮箱", "发送邮件咨询");
    c_.SpeedButton8 = tool("退出", "退出软件系统");
    const std::pair<QToolButton*, QStyle::StandardPixmap> glyphs[] = {
        {c_.SpeedButton4, QStyle::SP_DialogApplyButton},
        {c_.SpeedButton5, QStyle::SP_DirHomeIcon},
        {c_.SpeedButton6, QStyle::SP_MessageBoxInformation},
        {c_.SpeedButton2, QStyle::SP_FileDialogContentsView},
        {c_.SpeedButton8, QStyle::SP_DialogCloseButton}};
    for (const auto& [button, glyph] : glyphs) {
        button->setIcon(window_.style()->standardIcon(glyph));
        button->setIconSize(QSize(14, 14));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
}

QHBoxLayout* FormLayout::BuildEditorButtons(QWidget* editor) {
    auto* row3 = new QHBoxLayout();
    c_.SpeedButton11 = new QToolButton(editor);
    c_.SpeedButton11->setText(QString::fromUtf8("增加帐户"));
    c_.SpeedButton11->setToolTip(QString::fromUtf8("增加群发参数到列表"));
    c_.SpeedButton12 = new QToolButton(editor);
    c_.SpeedButton12->setText(QString::fromUtf8("切换帐户"));
    c_.SpeedButton12->setToolTip(QString::fromUtf8("轮流切换填充和生效参数"));
    c_.SpeedButton1 = new QToolButton(editor);
    c_.SpeedButton1->setText(QString::fromUtf8("清空记录"));
    for (auto* b : {c_.SpeedButton11, c_.SpeedButton12, c_.SpeedButton1}) b->setAutoRaise(true);
    c_.Edit10 = new QLineEdit(editor);
    c_.Edit10->setEnabled(false);
    row3->addWidget(c_.SpeedButton11);
    row3->addWidget(c_.SpeedButton12);
    row3->addWidget(new QLabel(QString::fromUtf8("当前正在发送电邮地址："), editor));
    row3->addWidget(c_.Edit10, 1);
    row3->addWidget(c_.SpeedButton1);
    return row3;
}

void FormLayout::SizeEditorFields(QGridLayout* grid) {
    // The fields share the width by the stretch of their columns alone, not by what their
    // captions and check boxes would like; the sender mailbox shows an ordinary address whole
    // and the port field five digits.
    const QFontMetrics metrics(c_.Edit1->font());
    for (QLineEdit* field : {c_.Edit1, c_.Edit2, c_.Edit5, c_.Edit7, c_.Edit8}) {
        field->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        field->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("smtp")));
    }
    c_.Edit1->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("sink@example.org")) + 12);
    c_.Edit14->setFixedWidth(metrics.horizontalAdvance(QStringLiteral("65535")) + 14);
    for (auto [column, stretch] : {std::pair{1, 3}, {3, 3}, {5, 0}, {7, 3}, {9, 2}})
        grid->setColumnStretch(column, stretch);
}

QWidget* FormLayout::BuildEditor(QWidget* parent) {
    auto* editor = new QWidget(parent);
    editor->setFixedHeight(216);
    auto* grid = new QGridLayout(editor);
    auto edit = [&](const char* caption, int row, int col) {
        grid->addWidget(new QLabel(QString::fromUtf8(caption), editor), row, col);
        auto* e = new QLineEdit(editor);
        grid->addWidget(e, row, col + 1);
        return e;
    };
    c_.Edit1 = edit("发件箱：", 0, 0);
    c_.Edit5 = edit("SMTP：", 0, 2);
    c_.Edit14 = edit("端口：", 0, 4);
    c_.Edit2 = edit("使用者：", 0, 6);
    c_.CheckBox4 = new QCheckBox(QString::fromUtf8("SSL安全连接"), editor);
    c_.CheckBox5 = new QCheckBox(QString::fromUtf8("TLS安全连接"), editor);
    c_.CheckBox3 = new QCheckBox(QString::fromUtf8("身份验证"), editor);
    c_.CheckBox3->setLayoutDirection(Qt::RightToLeft); // caption left of the box
    grid->addWidget(c_.CheckBox4, 1, 0, 1, 2);
    grid->addWidget(c_.CheckBox5, 1, 2, 1, 2);
    grid->addWidget(c_.CheckBox3, 1, 4, 1, 2);
    c_.Edit7 = edit("用户名：", 1, 6);
    c_.Edit8 = edit("密码：", 1, 8);
    MaskPassword(c_.Edit8);
    c_.SignInButton = new QToolButton(editor);
    c_.SignInButton->setText(QString::fromUtf8("登录..."));
    c_.SignInButton->setToolTip(QString::fromUtf8("在浏览器中登录此帐户的 OAuth 2.0 提供者"));
    c_.SignInButton->hide(); // an empty column takes no room
    grid->addWidget(c_.SignInButton, 1, 10);
    grid->addLayout(BuildEditorButtons(editor), 2, 0, 1, 10);
    SizeEditorFields(grid);
    c_.Memo4 = ListBox(editor);
    c_.Memo4->setFixedHeight(110);
    grid->addWidget(c_.Memo4, 3, 0, 1, 10);
    return editor;
}

void FormLayout::BuildStatusBar() {
    window_.statusBar()->setFixedHeight(19);
    const std::pair<int, const char*> panels[] = {
        {40, "总数："}, {50, ""}, {40, "成功："}, {50, ""}, {40, "失败："}, {50, ""}, {50, ""}};
    for (const auto& [width, text] : panels) {
        auto* label = new QLabel(QString::fromUtf8(text), &window_);
        label->setMinimumWidth(width);
        window_.statusBar()->addWidget(label, width == 50 && c_.StatusBar1.size() == 6 ? 1 : 0);
        c_.StatusBar1.push_back(label);
    }
}

void FormLayout::NameControls() {
    const std::pair<QObject*, const char*> named[] = {
        {c_.Edit1, "Edit1"},
        {c_.Edit2, "Edit2"},
        {c_.Edit5, "Edit5"},
        {c_.Edit7, "Edit7"},
        {c_.Edit8, "Edit8"},
        {c_.SignInButton, "SignInButton"},
        {c_.Edit10, "Edit10"},
        {c_.Edit14, "Edit14"},
        {c_.CheckBox3, "CheckBox3"},
        {c_.CheckBox4, "CheckBox4"},
        {c_.CheckBox5, "CheckBox5"},
        {c_.Memo4, "Memo4"},
        {c_.okrelay, "okrelay"},
        {c_.badrelay, "badrelay"},
        {c_.SpeedButton1, "SpeedButton1"},
        {c_.SpeedButton2, "SpeedButton2"},
        {c_.SpeedButton4, "SpeedButton4"},
        {c_.SpeedButton5, "SpeedButton5"},
        {c_.SpeedButton6, "SpeedButton6"},
        {c_.SpeedButton8, "SpeedButton8"},
        {c_.SpeedButton11, "SpeedButton11"},
        {c_.SpeedButton12, "SpeedButton12"},
    };
    for (const auto& [object, name] : named) object->setObjectName(QString::fromUtf8(name));
    for (size_t panel = 0; panel < c_.StatusBar1.size(); ++panel)
        c_.StatusBar1[panel]->setObjectName(QString("StatusBar1_%1").arg(panel));
}

} // namespace app
