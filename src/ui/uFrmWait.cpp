/*
 * Shows a frameless modal wait dialog with a moving bar, a caption and a Cancel button. ShowWait
 * creates it on the stack, records it in Form2 for RequestClose and Current, and blocks in exec;
 * the destructor clears Form2. A 100 ms timer closes the dialog once neither a run nor an import
 * is active. RequestClose and the Cancel button start that timer. Escape and the window's close go
 * through StopAsked.
 */
#include "ui/uFrmWait.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include "app/session/uMainLogic.h"
#include "ui/uUiPrompts.h"

TForm2::TForm2(QWidget* AOwner, TMainLogic& ALogic)
    : QDialog(AOwner, Qt::Dialog | Qt::FramelessWindowHint), FLogic(ALogic) {
  setObjectName("Form2");
  setModal(true);
  setFixedSize(251, 173);
  // The silver frame is the dialog's own colour showing around the white panel.
  setAutoFillBackground(true);
  QPalette frame = palette();
  frame.setColor(QPalette::Window, QColor(192, 192, 192));
  setPalette(frame);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(1, 1, 1, 1);
  auto* panel = new QWidget(this);
  panel->setObjectName("Panel1");
  panel->setAutoFillBackground(true);
  QPalette white = panel->palette();
  white.setColor(QPalette::Window, Qt::white);
  panel->setPalette(white);
  outer->addWidget(panel);

  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(16, 20, 16, 16);
  ActivityIndicator1 = new QProgressBar(panel);
  ActivityIndicator1->setObjectName("ActivityIndicator1");
  ActivityIndicator1->setRange(0, 0);  // an endless, moving bar
  ActivityIndicator1->setTextVisible(false);
  ActivityIndicator1->setFixedSize(120, 12);
  Label1 = new QLabel(QStringLiteral("正在处理, 请等待..."), panel);
  Label1->setObjectName("Label1");
  Label1->setAlignment(Qt::AlignCenter);
  Button1 = new QPushButton(QStringLiteral("取消(&C)"), panel);
  Button1->setObjectName("Button1");
  Button1->setAutoDefault(false);
  layout->addWidget(ActivityIndicator1, 0, Qt::AlignHCenter);
  layout->addSpacing(12);
  layout->addWidget(Label1);
  layout->addStretch(1);
  layout->addWidget(Button1, 0, Qt::AlignHCenter);

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(100);
  connect(Timer1, &QTimer::timeout, this, &TForm2::Timer1Timer);
  connect(Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
  const String importing = FLogic.ImportWaitText();
  if (!importing.empty())
    ShowText(QString::fromUtf16(reinterpret_cast<const char16_t*>(importing.data()), qsizetype(importing.size())));
}

bool TForm2::Busy() const { return FLogic.RunState() != rsIdle || FLogic.ImportRunning(); }

void TForm2::ShowText(const QString& AText) {
  const QFontMetrics metrics(Label1->font());
  // The usable caption width is the 251-pixel dialog minus 1 pixel of frame on each side, minus
  // the panel's 16-pixel side margins: 251 − 2 − 32 = 217.
  const int width = 251 - 2 - 32;
  QStringList lines = AText.split(QLatin1Char('\n'));
  for (QString& line : lines) line = metrics.elidedText(line, Qt::ElideMiddle, width);
  Label1->setText(lines.join(QLatin1Char('\n')));
  // The tooltip is set only when some line was shortened; otherwise it is cleared.
  Label1->setToolTip(lines.join(QLatin1Char('\n')) == AText ? QString() : AText);
}

TForm2::~TForm2() {
  if (Form2 == this) Form2 = nullptr;
}

void TForm2::ShowWait(QWidget* AOwner, TMainLogic& ALogic) {
  // A second call while the dialog exists returns at once, so at most one wait dialog is open.
  if (Form2) return;
  TForm2 dialog(AOwner, ALogic);
  Form2 = &dialog;
  // A run that ended before the dialog came up must not leave it open.
  if (!dialog.Busy()) dialog.Timer1->start();
  // When still busy, the timer stays stopped until RequestClose or the Cancel button starts it.
  dialog.exec();
}

void TForm2::RequestClose() {
  if (Form2) Form2->Timer1->start();
}

void TForm2::Timer1Timer() {
  // done() closes the dialog directly, bypassing the reject override, so no stop question is
  // asked.
  if (!Busy()) done(QDialog::Rejected);
}

void TForm2::Button1Click() {
  if (FLogic.ImportRunning()) {
    // Nothing to wait for: the import lets go at once and merges nothing.
    Timer1->start();
    FLogic.RunCommand([this] { FLogic.CancelImport(); });
    return;
  }
  // With no run or import active there is nothing to stop.
  if (FLogic.RunState() == rsIdle) return;
  Timer1->start();
  FLogic.RunCommand([this] { FLogic.Button1Click(); });
}

// Escape or closing the dialog may be a slip: a running check is stopped only
// after a question (the button stops at once). The dialog itself closes only
// once the run is idle.
void TForm2::StopAsked() {
  // FAsking blocks a second question while the first is open. In any other run state that is not
  // idle, the dialog stops without asking.
  if (FLogic.RunState() == rsRunning && !FAsking) {
    FAsking = true;
    const QMessageBox::StandardButton answer =
        ShowMessage({this, QMessageBox::Question, QStringLiteral("停止处理"), QStringLiteral("确定要停止吗？"),
                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No});
    FAsking = false;
    if (answer != QMessageBox::Yes) return;
  } else if (FAsking) {
    return;
  }
  Button1Click();
}

// Escape calls reject, so it asks rather than closing the dialog.
void TForm2::reject() { StopAsked(); }

void TForm2::closeEvent(QCloseEvent* AEvent) {
  // While busy, the window stays open; StopAsked may ask, and the timer closes the dialog once the
  // work is idle.
  if (Busy()) {
    AEvent->ignore();
    StopAsked();
    return;
  }
  QDialog::closeEvent(AEvent);
}
