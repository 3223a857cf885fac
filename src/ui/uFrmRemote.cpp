/*
 * Builds the dialog for importing from a web address, plus the run-history controls for a panel.
 * In the dialog, OK is enabled only while the trimmed text passes IsRemoteAddress. Execute passes
 * that address and the certificate flag to ImportAddress through RunCommand. AddRunHistoryControls
 * adds a checkable history button and a response-time checkbox, and calls ALogic on every click or
 * toggle to fetch the logic.
 */
#include "ui/uFrmRemote.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/session/uMainLogic.h"
#include "ui/uUiPrompts.h"

namespace {

// Copies the QString's UTF-16 code units into a String; size() counts code units, not characters.
String ToStr(const QString& AText) { return String(reinterpret_cast<const char16_t*>(AText.utf16()), AText.size()); }

// The reverse of ToStr, again counting UTF-16 code units.
QString ToQ(const String& AText) {
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(AText.data()), qsizetype(AText.size()));
}

// The session's history file: an existing one to add to, or a new name.
bool ChooseHistoryFile(QWidget* AParent, QString& AFileName) {
  const QString title = QStringLiteral("历史记录");
  // When FileHook is set, it answers instead of the dialog and receives the title, true and the
  // current name.
  if (TUiPrompts::FileHook) return TUiPrompts::FileHook(title, true, AFileName);
  QFileDialog dialog(AParent, title);
  dialog.setObjectName("HistoryDialog1");
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  // Choosing an existing history adds to it: no question about replacing.
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  dialog.setNameFilters({QStringLiteral("历史记录 (*.db *.sqlite)"), QStringLiteral("所有文件 (*)")});
  dialog.setDefaultSuffix(QStringLiteral("db"));
  // Save mode with AnyFile lets the user pick an existing file or type a new name; a name typed
  // without a suffix gets ".db".
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // On cancel or an empty selection, AFileName is left as it was and false is returned.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  AFileName = dialog.selectedFiles().first();
  return true;
}

}  // namespace

TfrmRemoteImport::TfrmRemoteImport(QWidget* AParent) : QDialog(AParent) {
  setObjectName("frmRemoteImport");
  setWindowTitle(QStringLiteral("从网址导入"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("书源文件或书源网址列表的网址 (http/https):"), this));
  edtAddress = new QLineEdit(this);
  edtAddress->setObjectName("edtAddress");
  edtAddress->setMinimumWidth(420);
  edtAddress->setPlaceholderText(QStringLiteral("https://"));
  layout->addWidget(edtAddress);
  chkAnyCertificate = new QCheckBox(QStringLiteral("接受任何证书 (不验证服务器证书)"), this);
  chkAnyCertificate->setObjectName("chkAnyCertificate");
  chkAnyCertificate->setToolTip(QStringLiteral("只在确认网站可信、但证书无法验证时使用"));
  layout->addWidget(chkAnyCertificate);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName("buttons");
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  // Starts disabled because the field starts empty. The lambda below re-checks the trimmed text on
  // every edit.
  ok->setEnabled(false);
  connect(edtAddress, &QLineEdit::textChanged, this,
          [ok](const QString& AText) { ok->setEnabled(IsRemoteAddress(ToStr(AText.trimmed()))); });
}

// Trimmed the same way as the text the OK check tested.
QString TfrmRemoteImport::Address() const { return edtAddress->text().trimmed(); }

bool TfrmRemoteImport::AcceptAnyCertificate() const { return chkAnyCertificate->isChecked(); }

void TfrmRemoteImport::Execute(QWidget* AParent, TMainLogic& ALogic) {
  TfrmRemoteImport dialog(AParent);
  if (dialog.exec() != QDialog::Accepted) return;
  const String address = ToStr(dialog.Address());
  const bool any = dialog.AcceptAnyCertificate();
  // In the background under the wait dialog, which can stop it.
  ALogic.RunCommand([&] { ALogic.ImportAddress(address, any); });
}

void AddRunHistoryControls(QWidget* APanel, QBoxLayout* ALayout, const std::function<TMainLogic&()>& ALogic) {
  auto* history = new QPushButton(QStringLiteral("历史记录..."), APanel);
  history->setObjectName("btnHistory");
  history->setCheckable(true);
  history->setToolTip(QStringLiteral("未记录: 选择一个历史记录文件后, 每次校验都记入其中, 并比较与上次的变化"));
  // A checkable button flips its own state when clicked. The handler then resets that state from
  // whether HistoryFile is non-empty, so the button shows the file actually set rather than the
  // click.
  QObject::connect(history, &QPushButton::clicked, APanel, [APanel, history, ALogic] {
    TMainLogic& logic = ALogic();
    QString name = ToQ(logic.HistoryFile());
    // When the file dialog is cancelled, SetHistoryFile is not called and the previous file stays
    // in use.
    if (ChooseHistoryFile(APanel->window(), name)) logic.RunCommand([&] { logic.SetHistoryFile(ToStr(name)); });
    const QString chosen = ToQ(logic.HistoryFile());
    history->setChecked(!chosen.isEmpty());
    if (!chosen.isEmpty()) history->setToolTip(QStringLiteral("历史记录: %1").arg(chosen));
  });
  auto* respond = new QCheckBox(QStringLiteral("写入响应时间"), APanel);
  respond->setObjectName("chkRespondTime");
  respond->setToolTip(QStringLiteral("校验后把响应时间 (respondTime) 写入新格式的书源, 同阅读软件的做法"));
  // Each toggle passes the new state straight to the logic.
  QObject::connect(respond, &QCheckBox::toggled, APanel, [ALogic](bool AOn) { ALogic().SetWriteRespondTime(AOn); });
  ALayout->addWidget(history);
  ALayout->addWidget(respond);
}
