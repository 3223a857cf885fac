/*
 * Finds duplicate sources, shows them as a two-level tree for review, and removes the surplus
 * copies. FindClick calls StartScan, which builds the options, clears the model, starts a
 * TDuplicateScanJob on the logic's sources and starts a 50 ms timer. On each tick, Poll moves the
 * progress bar, and once the job is done it calls ScanEnded. ScanEnded takes the result, drops the
 * job and fills the model, and it counts the scan as a result only if it was neither stopped nor
 * failed. Every model change emits SetsChanged, which runs UpdateSummary, and that decides whether
 * Remove and Export are enabled. RemoveClick hands the shown sets to the logic and closes the
 * dialog.
 */
#include "ui/uFrmDuplicates.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/session/uMainLogic.h"
#include "support/KivStr.h"
#include "ui/uUiPrompts.h"

namespace {

// Converts the program's String to QString through its UTF-16 form.
QString Q(const String& S) { return QString::fromStdU16String(S); }

// Sets whose members all fit are opened at once; longer lists stay folded.
constexpr size_t kExpandMembers = 2000;

// A set's row: its number, its reason and its size.
QString SetText(const TDuplicateSet& ASet, int ARow, bool ARealDedupe) {
  // The row number is shown 1-based: row 0 with 3 members reads "1. <reason>（3 个）".
  return QStringLiteral("%1. %2（%3 个）").arg(ARow + 1).arg(Q(DuplicateReasonText(ASet, ARealDedupe))).arg(ASet.Members.size());
}

QString MemberText(const TDuplicateSet& ASet, int AMember) {
  const TDuplicateMember& m = ASet.Members[size_t(AMember)];
  // If the set is not marked for removal, every member reads as kept; otherwise only the member at
  // Kept does.
  const bool kept = !ASet.Remove || AMember == ASet.Kept;
  return QStringLiteral("%1  #%2  %3").arg(kept ? QStringLiteral("保留") : QStringLiteral("删除")).arg(m.Position + 1)
      .arg(Q(DuplicateMemberText(m.Source)));
}

bool ChooseTextFile(QWidget* AParent, const QString& ATitle, QString& AFileName) {
  // When a hook is installed it answers in place of the dialog, and true asks for a file to save,
  // so no window opens.
  if (TUiPrompts::FileHook) return TUiPrompts::FileHook(ATitle, true, AFileName);
  QFileDialog dialog(AParent, ATitle);
  dialog.setObjectName("SaveDialog2");
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setNameFilters({QStringLiteral("文本文件(*.txt)"), QStringLiteral("所有文件(*.*)")});
  dialog.setDefaultSuffix(QStringLiteral("txt"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // On cancel or an empty selection this returns false and leaves AFileName untouched.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  AFileName = dialog.selectedFiles().first();
  return true;
}

void Inform(QWidget* AParent, const QString& AText) {
  ShowMessage({AParent, QMessageBox::Information, QStringLiteral("提示"), AText, QMessageBox::Ok});
}

}  // namespace

// ---------------------------------------------------------------- the model

void TDuplicateSetsModel::SetSets(std::vector<TDuplicateSet> ASets, bool ARealDedupe) {
  // The reset brackets the swap so views drop every index into the old sets before they go.
  // SetsChanged is emitted after it, so the summary reads the new sets.
  beginResetModel();
  FSets = std::move(ASets);
  FRealDedupe = ARealDedupe;
  endResetModel();
  emit SetsChanged();
}

// Sets have the id 0, members the row of their set plus one.
QModelIndex TDuplicateSetsModel::index(int ARow, int AColumn, const QModelIndex& AParent) const {
  // Only column 0 exists, and a negative row never has an index.
  if (AColumn != 0 || ARow < 0) return {};
  // Top-level rows are sets with internal id 0, and a row past the last set has no index.
  if (!AParent.isValid()) return size_t(ARow) < FSets.size() ? createIndex(ARow, 0, quintptr(0)) : QModelIndex();
  // Only a set can have children, so a member (id above 0) has none and the tree stays two levels
  // deep.
  if (AParent.internalId() != 0 || size_t(AParent.row()) >= FSets.size()) return {};
  if (size_t(ARow) >= FSets[size_t(AParent.row())].Members.size()) return {};
  // A member's id is its set's row plus one. For example, a member of set 4 gets id 5, and
  // parent() subtracts 1 to get back to row 4.
  return createIndex(ARow, 0, quintptr(AParent.row()) + 1);
}

QModelIndex TDuplicateSetsModel::parent(const QModelIndex& AIndex) const {
  if (!AIndex.isValid() || AIndex.internalId() == 0) return {};
  return createIndex(int(AIndex.internalId() - 1), 0, quintptr(0));
}

int TDuplicateSetsModel::rowCount(const QModelIndex& AParent) const {
  if (!AParent.isValid()) return int(FSets.size());
  if (AParent.internalId() != 0 || size_t(AParent.row()) >= FSets.size()) return 0;
  return int(FSets[size_t(AParent.row())].Members.size());
}

int TDuplicateSetsModel::columnCount(const QModelIndex&) const { return 1; }

QVariant TDuplicateSetsModel::data(const QModelIndex& AIndex, int ARole) const {
  if (!AIndex.isValid()) return {};
  if (AIndex.internalId() == 0) {
    const TDuplicateSet& set = FSets[size_t(AIndex.row())];
    if (ARole == Qt::DisplayRole) return SetText(set, AIndex.row(), FRealDedupe);
    // A set's check box tells whether its surplus copies will go.
    if (ARole == Qt::CheckStateRole) return set.Remove ? Qt::Checked : Qt::Unchecked;
    return {};
  }
  const TDuplicateSet& set = FSets[size_t(AIndex.internalId() - 1)];
  if (ARole == Qt::DisplayRole) return MemberText(set, AIndex.row());
  // A member's check marks the kept copy whether or not the set is marked for removal.
  if (ARole == Qt::CheckStateRole) return AIndex.row() == set.Kept ? Qt::Checked : Qt::Unchecked;
  return {};
}

bool TDuplicateSetsModel::setData(const QModelIndex& AIndex, const QVariant& AValue, int ARole) {
  if (!AIndex.isValid() || ARole != Qt::CheckStateRole) return false;
  // Only Qt::Checked counts as checked; a partial state reads as unchecked.
  const bool checked = AValue.toInt() == Qt::Checked;
  const int setRow = AIndex.internalId() == 0 ? AIndex.row() : int(AIndex.internalId() - 1);
  TDuplicateSet& set = FSets[size_t(setRow)];
  if (AIndex.internalId() == 0) {
    set.Remove = checked;
  } else {
    // One copy is always kept: checking another moves the mark, unchecking it does nothing.
    if (!checked || AIndex.row() == set.Kept) return false;
    set.Kept = AIndex.row();
  }
  // The set row and all its member rows repaint, because member text depends on both Remove and
  // Kept.
  const QModelIndex setIndex = index(setRow, 0);
  emit dataChanged(setIndex, setIndex);
  emit dataChanged(index(0, 0, setIndex), index(int(set.Members.size()) - 1, 0, setIndex));
  // This lets the summary recount the checked sets and the copies that would go.
  emit SetsChanged();
  return true;
}

Qt::ItemFlags TDuplicateSetsModel::flags(const QModelIndex& AIndex) const {
  if (!AIndex.isValid()) return Qt::NoItemFlags;
  // Every valid item is checkable; what a check means is decided in setData.
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

// ---------------------------------------------------------------- the dialog

TfrmDuplicates::TfrmDuplicates(QWidget* AOwner, TMainLogic& ALogic, bool ARealDedupe)
    : QDialog(AOwner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint),
      FLogic(ALogic) {
  setObjectName("frmDuplicates");
  setWindowTitle(QStringLiteral("查找重复书源"));
  resize(760, 520);
  auto* layout = new QVBoxLayout(this);

  auto* choose = new QHBoxLayout();
  cbMode = new QComboBox(this);
  cbMode->setObjectName("cbMode");
  // The item order must follow TDuplicateMode, because ChosenOptions casts the index straight to
  // it. The cbKeep items below must follow TKeepPolicy in the same way.
  cbMode->addItems({QStringLiteral("按规则（同“去除重复”）"), QStringLiteral("按书源URL（完全相同）"),
                    QStringLiteral("按站点（忽略 http/https、www.、#标记、末尾 /、默认端口）")});
  cbKeep = new QComboBox(this);
  cbKeep->setObjectName("cbKeep");
  cbKeep->addItems({QStringLiteral("第一个"), QStringLiteral("最后一个"), QStringLiteral("最新（lastUpdateTime）"),
                    QStringLiteral("规则最多"), QStringLiteral("最快（本次校验用时或 respondTime）")});
  cbRealDedupe = new QCheckBox(QStringLiteral("不比较名称和分组"), this);
  cbRealDedupe->setObjectName("cbRealDedupe");
  cbRealDedupe->setChecked(ARealDedupe);
  btnFind = new QPushButton(QStringLiteral("查找(&S)"), this);
  btnFind->setObjectName("btnFind");
  btnFind->setDefault(true);
  choose->addWidget(new QLabel(QStringLiteral("重复的判断："), this));
  choose->addWidget(cbMode, 1);
  choose->addWidget(cbRealDedupe);
  choose->addWidget(new QLabel(QStringLiteral("保留："), this));
  choose->addWidget(cbKeep);
  choose->addWidget(btnFind);
  layout->addLayout(choose);

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName("ProgressBar1");
  // A 0..1 range with value 0 shows an empty bar before any scan; a 0..0 range would make Qt show
  // a busy bar.
  ProgressBar1->setRange(0, 1);
  ProgressBar1->setValue(0);
  layout->addWidget(ProgressBar1);
  lbSummary = new QLabel(QStringLiteral("选择判断方式和保留哪一个，然后点“查找”。"), this);
  lbSummary->setObjectName("lbSummary");
  layout->addWidget(lbSummary);

  FModel = new TDuplicateSetsModel(this);
  tvSets = new QTreeView(this);
  tvSets->setObjectName("tvSets");
  tvSets->setHeaderHidden(true);
  tvSets->setUniformRowHeights(true);
  tvSets->setModel(FModel);
  layout->addWidget(tvSets, 1);

  auto* buttons = new QHBoxLayout();
  btnExport = new QPushButton(QStringLiteral("导出列表(&E)..."), this);
  btnExport->setObjectName("btnExport");
  // With autoDefault off, Enter goes only to btnFind, the default button.
  btnExport->setAutoDefault(false);
  btnRemove = new QPushButton(QStringLiteral("删除选中组的其余书源(&D)"), this);
  btnRemove->setObjectName("btnRemove");
  btnRemove->setAutoDefault(false);
  btnClose = new QPushButton(QStringLiteral("关闭(&C)"), this);
  btnClose->setObjectName("btnClose");
  btnClose->setAutoDefault(false);
  buttons->addWidget(btnExport);
  buttons->addStretch(1);
  buttons->addWidget(btnRemove);
  buttons->addWidget(btnClose);
  layout->addLayout(buttons);

  FTimer = new QTimer(this);
  // The timer is what notices that the job has finished; it is the only path to ScanEnded.
  FTimer->setInterval(50);
  connect(FTimer, &QTimer::timeout, this, &TfrmDuplicates::Poll);
  connect(btnFind, &QPushButton::clicked, this, &TfrmDuplicates::FindClick);
  connect(btnRemove, &QPushButton::clicked, this, &TfrmDuplicates::RemoveClick);
  connect(btnExport, &QPushButton::clicked, this, &TfrmDuplicates::ExportClick);
  // Close goes through reject, which stops a running scan first.
  connect(btnClose, &QPushButton::clicked, this, &TfrmDuplicates::reject);
  connect(cbMode, &QComboBox::currentIndexChanged, this, [this](int AIndex) {
    // The real-dedupe check box applies only to rule mode, so it is disabled for the other modes.
    cbRealDedupe->setEnabled(AIndex == int(TDuplicateMode::Rules));
    ChoiceChanged();
  });
  connect(cbKeep, &QComboBox::currentIndexChanged, this, &TfrmDuplicates::ChoiceChanged);
  connect(cbRealDedupe, &QCheckBox::toggled, this, &TfrmDuplicates::ChoiceChanged);
  connect(FModel, &TDuplicateSetsModel::SetsChanged, this, &TfrmDuplicates::UpdateSummary);
  // FHaveResult is still false here, so the hint text stays and Remove and Export start disabled.
  UpdateSummary();
}

TfrmDuplicates::~TfrmDuplicates() {
  // The job reads the sources: it ends before anything else can change them.
  FJob.reset();
}

void TfrmDuplicates::Execute(QWidget* AOwner, TMainLogic& ALogic, bool ARealDedupe) {
  // Refused while the logic is busy with another run.
  if (ALogic.RunState() != rsIdle) {
    Inform(AOwner, QStringLiteral("正在处理书源，请等处理结束后再查找重复书源。"));
    return;
  }
  if (ALogic.Sources().Count() == 0) {
    Inform(AOwner, QStringLiteral("书源列表是空的。"));
    return;
  }
  // Modal: nothing changes the collection while the scan reads it and the sets name its sources.
  TfrmDuplicates dialog(AOwner, ALogic, ARealDedupe);
  // The dialog lives on the stack, so its destructor, and the job's end, follow straight after
  // exec returns.
  dialog.exec();
}

TDuplicateOptions TfrmDuplicates::ChosenOptions() {
  TDuplicateOptions options;
  options.Mode = TDuplicateMode(cbMode->currentIndex());
  options.Keep = TKeepPolicy(cbKeep->currentIndex());
  options.RealDedupe = cbRealDedupe->isChecked();
  // Only the fastest policy needs times, taken from the check outcomes matched to the current
  // sources.
  if (options.Keep == TKeepPolicy::Fastest)
    options.MeasuredMs = MeasuredTimes(FLogic.CheckOutcomes(), SourcesOf(FLogic.Sources()));
  return options;
}

void TfrmDuplicates::FindClick() {
  // During a scan this button reads 停止 and only asks the job to stop. ScanEnded then runs on a
  // later Poll, once the job reports Done.
  if (FJob) {
    FJob->Stop();
    return;
  }
  StartScan();
}

// The shown sets belong to the choices they were found with: a new choice
// finds them again (a scan under way starts over), so 删除 never acts on
// sets of an earlier choice. Before the first scan nothing happens.
void TfrmDuplicates::ChoiceChanged() {
  if (!FJob && !FHaveResult) return;
  if (FJob) {
    FTimer->stop();
    FJob.reset();  // stops the scan and waits for it
  }
  StartScan();
}

void TfrmDuplicates::StartScan() {
  const TDuplicateOptions options = ChosenOptions();
  // Kept so that the shown sets, their text and the export use the setting they were found with.
  FScanRealDedupe = options.RealDedupe;
  FHaveResult = false;
  // Clearing the sets fires UpdateSummary, and with FHaveResult false it disables Remove and
  // Export at once.
  FModel->SetSets({}, FScanRealDedupe);
  FJob = std::make_unique<TDuplicateScanJob>();
  FJob->Start(FLogic.Sources(), options);
  // btnFind stays enabled because it now serves as the stop button.
  for (QWidget* w : {static_cast<QWidget*>(cbMode), static_cast<QWidget*>(cbKeep),
                     static_cast<QWidget*>(cbRealDedupe), static_cast<QWidget*>(btnRemove),
                     static_cast<QWidget*>(btnExport)})
    w->setEnabled(false);
  btnFind->setText(QStringLiteral("停止(&S)"));
  lbSummary->setText(QStringLiteral("正在查找..."));
  // std::max keeps the range above zero, so an empty job does not turn the bar into a busy
  // indicator.
  ProgressBar1->setRange(0, std::max(FJob->Max(), 1));
  ProgressBar1->setValue(0);
  FTimer->start();
}

void TfrmDuplicates::Poll() {
  if (!FJob) return;
  // Max can change while the scan runs, so the range is set again on each tick and the value is
  // clamped to it.
  ProgressBar1->setRange(0, std::max(FJob->Max(), 1));
  ProgressBar1->setValue(std::min(FJob->Position(), ProgressBar1->maximum()));
  if (FJob->Done()) ScanEnded();
}

void TfrmDuplicates::ScanEnded() {
  FTimer->stop();
  // The result and the error live in the job, so they are read before the job is destroyed.
  TDuplicateScan scan = FJob->TakeResult();
  const String error = FJob->Error();
  FJob.reset();
  btnFind->setText(QStringLiteral("查找(&S)"));
  cbMode->setEnabled(true);
  cbKeep->setEnabled(true);
  cbRealDedupe->setEnabled(cbMode->currentIndex() == int(TDuplicateMode::Rules));
  const bool stopped = scan.Stopped;
  // A stopped or failed scan still shows its partial sets, but Remove and Export stay disabled and
  // the summary is not overwritten.
  FHaveResult = !stopped && error.empty();
  // Surplus plus one kept copy per set gives the member count. For example, 3 sets with 5 surplus
  // copies have 8 members, which is well under the 2000 limit, so the tree opens.
  const size_t members = size_t(scan.Surplus()) + scan.Sets.size();
  // FJob is already null here, so the UpdateSummary this triggers can enable the buttons.
  FModel->SetSets(std::move(scan.Sets), FScanRealDedupe);
  if (members <= kExpandMembers) tvSets->expandAll();
  if (!error.empty()) ShowErrorBox(this, Q(error));
  // Set after the model update, so UpdateSummary cannot replace this text.
  if (stopped) lbSummary->setText(QStringLiteral("已停止。"));
}

void TfrmDuplicates::UpdateSummary() {
  const std::vector<TDuplicateSet>& sets = FModel->Sets();
  int chosen = 0, leaving = 0;
  for (const TDuplicateSet& s : sets)
    if (s.Remove) {
      ++chosen;
      // A checked set loses all but its kept copy: a set of 4 adds 3.
      leaving += int(s.Members.size()) - 1;
    }
  // Without a finished result, the label keeps the text set by StartScan or ScanEnded.
  if (FHaveResult)
    lbSummary->setText(sets.empty() ? QStringLiteral("没有找到重复书源。")
                                    : QStringLiteral("共 %1 组重复书源；选中 %2 组，将删除 %3 个书源。")
                                          .arg(sets.size())
                                          .arg(chosen)
                                          .arg(leaving));
  btnRemove->setEnabled(FHaveResult && !FJob && leaving > 0);
  btnExport->setEnabled(FHaveResult && !FJob && !sets.empty());
}

void TfrmDuplicates::RemoveClick() {
  if (FJob) return;
  // The view lets go of the sets first: an error box's event loop must not
  // paint copies that are gone.
  const std::vector<TDuplicateSet> sets = FModel->Sets();
  FHaveResult = false;
  FModel->SetSets({}, FScanRealDedupe);
  int removed = 0;
  // If the command fails, the dialog closes through reject without logging a count.
  if (!FLogic.RunCommand([&] {
        FLogic.Session().Announcing([&] { removed = RemoveDuplicateSets(FLogic.Sources(), sets); });
      })) {
    reject();
    return;
  }
  FLogic.Log(Format(u"删除重复书源：%d个", removed));
  accept();
}

void TfrmDuplicates::ExportClick() {
  if (FJob || FModel->Sets().empty()) return;
  QString name;
  if (!ChooseTextFile(this, QStringLiteral("导出重复书源列表"), name)) return;
  // The text is built from the shown sets with the setting they were found with, then written as
  // UTF-8.
  const Bytes text = EncodeUTF8(DuplicateSetsText(FModel->Sets(), FScanRealDedupe));
  QFile file(name);
  // Opening, writing every byte and flushing are each checked, and any failure names the file and
  // Qt's error text. Success shows no message.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(reinterpret_cast<const char*>(text.data()), qint64(text.size())) != qint64(text.size()) ||
      !file.flush()) {
    ShowErrorBox(this, QStringLiteral("无法写入文件：%1（%2）").arg(name, file.errorString()));
    return;
  }
}

void TfrmDuplicates::reject() {
  // A running scan ends before the dialog goes.
  if (FJob) {
    FJob->Stop();
    FJob.reset();
    // With the job gone, no Poll is left to call ScanEnded on a closing dialog.
    FTimer->stop();
  }
  QDialog::reject();
}
