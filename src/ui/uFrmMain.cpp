/*
 * Builds and runs the main window: a left column with the group filter box over two views of the
 * sources (a list and a table), and a right column with the run controls, the JSON editor of one
 * source and the log. The list and the table share one model and one selection model, so the
 * current row and the selection are the same whichever view is shown. Commands go to the
 * TMainLogic the window owns, mostly through RunCommand. The logic calls back the window's
 * operations to change rows, filter items, status, log and progress. The controls and menus are
 * built before the logic exists, so handlers that can run early or during teardown check FLogic
 * first. Edit dialogs, tracked by weak pointers in FEditors, and the running source test are freed
 * before the logic.
 */
#include "ui/uFrmMain.h"

#include <Qsci/qscilexerjson.h>
#include <Qsci/qsciscintilla.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSettings>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "json/KivJson.h"
#include "ui/uFrmDuplicates.h"
#include "ui/uFrmEditSource.h"
#include "ui/uFrmGuide.h"
#include "ui/uFrmMergePreview.h"
#include "ui/uFrmRemote.h"
#include "ui/uFrmReplaceGroup.h"
#include "ui/uFrmWait.h"
#include "ui/uSourceTestJob.h"
#include "ui/uUiPrompts.h"

#ifndef TANVORK_VERSION
// Without a version from the build, the About text shows the 版本 label followed by an empty string.
#define TANVORK_VERSION ""
#endif
#ifndef TANVORK_HOMEPAGE
// An empty homepage is handed as it stands to OpenWithDesktop by W2Click.
#define TANVORK_HOMEPAGE ""
#endif

namespace {

// String is the logic's UTF-16 type and QString is UTF-16 too, so both conversions copy the code
// units unchanged.
QString Q(const String& S) { return QString::fromStdU16String(S); }
String S(const QString& Q) { return Q.toStdU16String(); }

// Windows family names first, then what a Linux desktop has.
QFont UiFont(const QStringList& AFamilies, int APointSize) {
  QFont f;
  f.setFamilies(AFamilies);
  f.setPointSize(APointSize);
  return f;
}

// The editor control takes one family name: the first one installed.
QFont EditorFont(int APointSize) {
  // Checked in the order listed; when none is installed, the generic "Monospace" name with the
  // TypeWriter hint lets the font system pick a fixed-pitch face.
  const QStringList installed = QFontDatabase::families();
  QString family = QStringLiteral("Monospace");
  for (const QString& name : {QStringLiteral("Courier New"), QStringLiteral("DejaVu Sans Mono"),
                              QStringLiteral("Liberation Mono"), QStringLiteral("Noto Sans Mono")})
    if (installed.contains(name)) {
      family = name;
      break;
    }
  QFont f(family, APointSize);
  f.setStyleHint(QFont::TypeWriter);
  return f;
}

// Each list starts with the Windows face (for SimSun under both its Chinese and Latin names), then
// faces that cover Chinese on a Linux desktop.
const QStringList kTahoma = {"Tahoma", "DejaVu Sans", "WenQuanYi Micro Hei", "Noto Sans CJK SC"};
const QStringList kSongTi = {"宋体", "SimSun", "NSimSun", "WenQuanYi Micro Hei", "Noto Sans CJK SC"};
const QStringList kYaHei = {"微软雅黑", "Microsoft YaHei", "WenQuanYi Micro Hei", "Noto Sans CJK SC"};

// Used for both the JSON editor and the log. The margins get the same font as the text, so the
// width measured on "000000" matches the digits drawn. UTF-8 mode keeps Chinese text whole inside
// the control.
void SetupEditor(QsciScintilla* AEditor, int APointSize) {
  const QFont font = EditorFont(APointSize);
  AEditor->setFont(font);
  AEditor->setFrameShape(QFrame::NoFrame);
  AEditor->setWrapMode(QsciScintilla::WrapWord);
  AEditor->setUtf8(true);
  AEditor->setMarginsFont(font);
}

// Item 0 of the filter box, meaning no filter; FilterEdited and the textActivated handler compare
// the text against it.
const QString kAllGroups = QStringLiteral("全部");
// The most paths AddRecentFile keeps; older ones drop off the end.
constexpr int kRecentFiles = 8;

// The filter's drop-down shows each group with its count; the item's text
// stays the group name, which is what a pick puts in the box.
class TGroupItemDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  // Only the painted text gets the count, so a group 小说 with 12 in Qt::UserRole shows "小说 (12)"
  // while itemText stays "小说". Item 0 (全部) has no count and shows bare.
  void initStyleOption(QStyleOptionViewItem* AOption, const QModelIndex& AIndex) const override {
    QStyledItemDelegate::initStyleOption(AOption, AIndex);
    const QVariant count = AIndex.data(Qt::UserRole);
    if (count.isValid()) AOption->text += QStringLiteral(" (%1)").arg(count.toInt());
  }
};

// AContext owns the connection, so it ends when the window goes. The lambda takes no argument,
// which drops the triggered(bool) flag the handlers do not use. The action is returned so callers
// can add shortcuts or keep it for enabling.
QAction* AddItem(QMenu* AMenu, const char* AName, const QString& ACaption, QObject* AContext,
                 std::function<void()> AHandler) {
  auto* action = AMenu->addAction(ACaption);
  action->setObjectName(QString::fromLatin1(AName));
  QObject::connect(action, &QAction::triggered, AContext, [AHandler] { AHandler(); });
  return action;
}

}  // namespace

// ---------------------------------------------------------------- creation

TForm1::TForm1(QWidget* AParent) : QMainWindow(AParent) {
  setObjectName("Form1");
  setWindowTitle(QStringLiteral("Tanvork"));
  setFont(UiFont(kTahoma, 8));
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(242, 242, 242));
  setPalette(pal);
  // Timer1 is started inside CreateControls, but its first timeout can only come from the event
  // loop, after FLogic is set below.
  CreateControls();
  CreateMenus();
  FLogic = std::make_unique<TMainLogic>(*this);
  FLogic->SetOperationLog(true);
  // The model reads its row data through this pointer; the destructor clears it before the logic
  // goes.
  FListModel->SetLogic(FLogic.get());
  // The 548 is the central area's height; the bars' own heights are added on top. With a 22 px
  // menu bar and a 20 px status bar the window starts 590 high.
  resize(1145, 548 + menuBar()->sizeHint().height() + statusBar()->sizeHint().height());
  // Last, because the saved geometry and view replace the sizes and view just set.
  LoadSettings();
}

TForm1::~TForm1() {
  FDestroying = true;
  // The dialogs refer to sources and to the logic: they go first.
  for (TfrmEditSource* dialog : EditorDialogs()) {
    // Detach makes the dialog forget its source and write nothing, so deleting it cannot reach a
    // source or the logic that is about to go.
    dialog->Detach();
    delete dialog;
  }
  // The deletes above already nulled these weak pointers; clearing drops the empty entries.
  FEditors.clear();
  FTestJob.reset();
  // Stopped before the logic is reset, because each timeout calls FLogic->DispLog without a check.
  Timer1->stop();
  // The views may still repaint while the window is torn down; a model without logic must not ask
  // the freed logic for rows.
  FListModel->SetLogic(nullptr);
  FLogic.reset();
}

void TForm1::CreateControls() {
  auto* central = new QWidget(this);
  auto* centralLayout = new QVBoxLayout(central);
  centralLayout->setContentsMargins(0, 0, 0, 0);
  centralLayout->setSpacing(0);
  setCentralWidget(central);

  Splitter1 = new QSplitter(Qt::Horizontal, central);
  Splitter1->setObjectName("Splitter1");
  Splitter1->setHandleWidth(4);
  // Neither column, and in Splitter2 neither pane, can be dragged to zero size.
  Splitter1->setChildrenCollapsible(false);
  Splitter1->setStyleSheet("QSplitter::handle { background: silver; }");
  centralLayout->addWidget(Splitter1, 1);

  // Left column: the filter bar and the list.
  Panel1 = new QWidget(Splitter1);
  Panel1->setObjectName("Panel1");
  auto* leftLayout = new QVBoxLayout(Panel1);
  leftLayout->setContentsMargins(4, 4, 0, 4);
  leftLayout->setSpacing(0);
  Panel4 = new QWidget(Panel1);
  Panel4->setObjectName("Panel4");
  Panel4->setFixedHeight(32);
  auto* filterLayout = new QHBoxLayout(Panel4);
  filterLayout->setContentsMargins(0, 0, 0, 0);
  lbCount = new QLabel(QStringLiteral("书源列表："), Panel4);
  lbCount->setObjectName("lbCount");
  bookGroupList = new QComboBox(Panel4);
  bookGroupList->setObjectName("bookGroupList");
  // Editable so the user can type a filter. NoInsert keeps Enter from adding the typed text to the
  // items, which SetGroupFilterItems alone fills.
  bookGroupList->setEditable(true);
  bookGroupList->setMaxVisibleItems(24);
  bookGroupList->setInsertPolicy(QComboBox::NoInsert);
  // Typing is filtering: an inline completion would filter by a text nobody typed.
  bookGroupList->setCompleter(nullptr);
  filterLayout->addWidget(lbCount);
  filterLayout->addWidget(bookGroupList, 1);
  leftLayout->addWidget(Panel4);

  ViewStack = new QStackedWidget(Panel1);
  ViewStack->setObjectName("ViewStack");
  SrcList = new TSourceListView(ViewStack);
  SrcList->setObjectName("SrcList");
  FListModel = new TSourceTableModel(this);
  SrcList->setModel(FListModel);
  SrcList->setModelColumn(TSourceTableModel::kListColumn);
  // Uniform sizes let the list skip measuring each row, which matters for very long collections.
  SrcList->setUniformItemSizes(true);
  // What both views of the sources have alike.
  auto setupView = [this](QAbstractItemView* AView) {
    AView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Whole rows, so the table shows what the list selected.
    AView->setSelectionBehavior(QAbstractItemView::SelectRows);
    AView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    AView->setFont(UiFont(kSongTi, 9));
    AView->setFrameShape(QFrame::NoFrame);
    AView->setContextMenuPolicy(Qt::CustomContextMenu);
    // The view drags nothing itself (this mode also switches drops off); files are taken below.
    AView->setDragDropMode(QAbstractItemView::NoDragDrop);
    AView->setAcceptDrops(true);
    AView->viewport()->setAcceptDrops(true);
    AView->installEventFilter(this);
    AView->viewport()->installEventFilter(this);
    ViewStack->addWidget(AView);
  };
  setupView(SrcList);

  // The table: the same model and selection model, its own columns.
  SrcTable = new TSourceTableView(ViewStack);
  SrcTable->setObjectName("SrcTable");
  SrcTable->setModel(FListModel);
  {
    QItemSelectionModel* own = SrcTable->selectionModel();
    SrcTable->setSelectionModel(SrcList->selectionModel());
    delete own;
  }
  // The table shows the model's own columns; the list's one-column text stays out of it.
  SrcTable->setColumnHidden(TSourceTableModel::kListColumn, true);
  SrcTable->setWordWrap(false);
  SrcTable->setShowGrid(false);
  // Fixed rows: 100 000 of them are never measured.
  SrcTable->verticalHeader()->setVisible(false);
  SrcTable->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  SrcTable->verticalHeader()->setDefaultSectionSize(18);
  QHeaderView* header = SrcTable->horizontalHeader();
  header->setObjectName("SrcTableHeader");
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  // Clearable, so a third click on a header drops the sort again; -1 starts the table with no
  // section marked.
  header->setSortIndicatorClearable(true);
  header->setSortIndicator(-1, Qt::AscendingOrder);
  header->setHighlightSections(false);
  header->setStretchLastSection(true);
  // Indexed by column, starting at 1 because column 0 is hidden; the array has nine entries, so
  // the model must have at most nine columns.
  const int widths[] = {0, 160, 90, 220, 40, 40, 64, 90, 70};
  for (int c = 1; c < FListModel->columnCount(); ++c) header->resizeSection(c, widths[c]);
  setupView(SrcTable);
  // Only for resizes, which move the placeholder (eventFilter).
  ViewStack->installEventFilter(this);
  leftLayout->addWidget(ViewStack, 1);

  // A child of the stack but not one of its pages, so it floats over whichever view is shown;
  // PlacePlaceholder sets its place, and the filled background hides the rows behind it.
  StaticText1 = new QLabel(QStringLiteral("鼠标拖入书源文件到此处"), ViewStack);
  StaticText1->setObjectName("StaticText1");
  StaticText1->setAlignment(Qt::AlignCenter);
  StaticText1->setFont(UiFont(kYaHei, 12));
  StaticText1->setAutoFillBackground(true);
  QPalette textPal = StaticText1->palette();
  textPal.setColor(QPalette::WindowText, QColor(0, 204, 102));
  textPal.setColor(QPalette::Window, QColor(242, 242, 242));
  StaticText1->setPalette(textPal);
  // Drops on the placeholder take the same path as drops on the views (eventFilter).
  StaticText1->setAcceptDrops(true);
  StaticText1->setContextMenuPolicy(Qt::CustomContextMenu);
  StaticText1->installEventFilter(this);

  // Right column: run controls, editor, log.
  auto* right = new QWidget(Splitter1);
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->setSpacing(0);
  Panel3 = new QWidget(right);
  Panel3->setObjectName("Panel3");
  Panel3->setFixedHeight(36);
  auto* runLayout = new QHBoxLayout(Panel3);
  runLayout->setContentsMargins(6, 6, 6, 6);
  Button1 = new QPushButton(QStringLiteral("开始处理(&B)"), Panel3);
  Button1->setObjectName("Button1");
  Button1->setFixedSize(128, 24);
  // Mirrors the run state; SetRunButton keeps it current.
  Button1->setProperty("Tag", 0);
  Label1 = new QLabel(QStringLiteral("工作线程数:"), Panel3);
  Label1->setObjectName("Label1");
  Edit1 = new QLineEdit(QStringLiteral("60"), Panel3);
  Edit1->setObjectName("Edit1");
  Edit1->setFixedWidth(35);
  Edit1->setAlignment(Qt::AlignCenter);
  // The validator lets through 0 to 4 digits, including empty text, "0" and "5000"; Button1Click
  // enforces 1–1000 when a run starts.
  Edit1->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,4}"), Edit1));
  Edit1->setToolTip(QStringLiteral("工作线程数：1–1000"));
  Label1->setToolTip(Edit1->toolTip());
  CheckBox1 = new QCheckBox(QStringLiteral("去除重复"), Panel3);
  CheckBox1->setObjectName("CheckBox1");
  CheckBox1->setChecked(true);
  CheckBox3 = new QCheckBox(QStringLiteral("真实去重"), Panel3);
  CheckBox3->setObjectName("CheckBox3");
  CheckBox3->setChecked(true);
  CheckBox3->setToolTip(QStringLiteral("去重时不检测书源名称和分组"));
  CheckBox2 = new QCheckBox(QStringLiteral("校验书源"), Panel3);
  CheckBox2->setObjectName("CheckBox2");
  CheckBox4 = new QCheckBox(QStringLiteral("深度校验"), Panel3);
  CheckBox4->setObjectName("CheckBox4");
  CheckBox4->setToolTip(QStringLiteral("校验时也请求搜索地址和第一个发现，结果写入校验报告；只由书源URL决定是否失效"));
  runLayout->addWidget(Button1);
  runLayout->addSpacing(8);
  runLayout->addWidget(Label1);
  runLayout->addWidget(Edit1);
  runLayout->addSpacing(8);
  runLayout->addWidget(CheckBox1);
  runLayout->addWidget(CheckBox3);
  runLayout->addWidget(CheckBox2);
  runLayout->addWidget(CheckBox4);
  // FLogic does not exist yet while the controls are built, so the controls get a function that
  // reaches the logic only when they use it.
  AddRunHistoryControls(Panel3, runLayout, [this]() -> TMainLogic& { return *FLogic; });
  runLayout->addStretch(1);
  rightLayout->addWidget(Panel3);

  Splitter2 = new QSplitter(Qt::Vertical, right);
  Splitter2->setObjectName("Splitter2");
  Splitter2->setHandleWidth(4);
  Splitter2->setChildrenCollapsible(false);
  Splitter2->setStyleSheet("QSplitter::handle { background: silver; }");
  rightLayout->addWidget(Splitter2, 1);

  EditData = new QsciScintilla(Splitter2);
  EditData->setObjectName("EditData");
  SetupEditor(EditData, 10);
  // Once a lexer is set, the text is drawn in the lexer's fonts, so they get the editor font
  // explicitly.
  auto* lexer = new QsciLexerJSON(EditData);
  lexer->setDefaultFont(EditorFont(10));
  lexer->setFont(EditorFont(10));
  EditData->setLexer(lexer);
  EditData->setMarginType(0, QsciScintilla::NumberMargin);
  // The number margin is sized to fit six digits.
  EditData->setMarginWidth(0, QStringLiteral("000000"));
  EditData->setMarginLineNumbers(0, true);
  EditData->setContextMenuPolicy(Qt::CustomContextMenu);
  // For Ctrl+Tab and the undo keys (eventFilter).
  EditData->installEventFilter(this);

  Panel5 = new QWidget(Splitter2);
  Panel5->setObjectName("Panel5");
  auto* logLayout = new QVBoxLayout(Panel5);
  logLayout->setContentsMargins(0, 2, 0, 0);
  logLayout->setSpacing(2);
  auto* logBar = new QHBoxLayout();
  Label2 = new QLabel(QStringLiteral("日志："), Panel5);
  Label2->setObjectName("Label2");
  SpeedButton1 = new QToolButton(Panel5);
  SpeedButton1->setObjectName("SpeedButton1");
  SpeedButton1->setText(QStringLiteral("清空"));
  SpeedButton1->setAutoRaise(true);
  SpeedButton1->setFixedSize(43, 20);
  QPalette tealPal = SpeedButton1->palette();
  tealPal.setColor(QPalette::ButtonText, QColor(0, 128, 128));
  SpeedButton1->setPalette(tealPal);
  logBar->addWidget(Label2);
  logBar->addStretch(1);
  logBar->addWidget(SpeedButton1);
  logLayout->addLayout(logBar);
  edtLog = new QsciScintilla(Panel5);
  edtLog->setObjectName("edtLog");
  SetupEditor(edtLog, 9);
  // No margins in the log: neither line numbers nor folding.
  edtLog->setMarginWidth(0, 0);
  edtLog->setMarginWidth(1, 0);
  edtLog->setMarginWidth(2, 0);
  edtLog->setReadOnly(true);
  logLayout->addWidget(edtLog, 1);

  Splitter2->addWidget(EditData);
  Splitter2->addWidget(Panel5);
  // Growth goes to the editor; the log keeps its height unless dragged.
  Splitter2->setStretchFactor(0, 1);
  Splitter2->setStretchFactor(1, 0);
  Splitter2->setSizes({400, 141});

  Splitter1->addWidget(Panel1);
  Splitter1->addWidget(right);
  Splitter1->setStretchFactor(0, 0);
  Splitter1->setStretchFactor(1, 1);
  // The right column gets the window's width minus the left column and the 4 px handle: 1145 - 313
  // - 4 = 828.
  Splitter1->setSizes({313, 1145 - 313 - 4});

  ProgressBar1 = new QProgressBar(central);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setFixedHeight(6);
  ProgressBar1->setTextVisible(false);
  // Hidden until the logic calls SetProgressVisible.
  ProgressBar1->setVisible(false);
  centralLayout->addWidget(ProgressBar1);

  QStatusBar* bar = statusBar();
  bar->setObjectName("StatusBar1");
  StatusPanel0 = new QLabel(bar);
  StatusPanel0->setObjectName("StatusPanel0");
  StatusPanel0->setFixedWidth(500);
  StatusPanel1 = new QLabel(bar);
  StatusPanel1->setObjectName("StatusPanel1");
  StatusPanel1->setMinimumWidth(50);
  bar->addWidget(StatusPanel0);
  bar->addWidget(StatusPanel1, 1);

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  // The logic's log lines reach the pane on the UI thread ten times a second; StartStatusTimer and
  // StopStatusTimer switch this on and off.
  Timer1->setInterval(100);
  connect(Timer1, &QTimer::timeout, this, [this] { FLogic->DispLog(); });
  Timer1->start();

  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(SpeedButton1, &QToolButton::clicked, this, [this] { ClearLog(); });
  // The current row is the editor's source: moves ask first (a modified
  // editor), and the editor follows.
  auto gate = [this](int ARow) {
    JSONObject* target = FLogic->SourceOfRow(ARow);
    bool bound = false;
    FLogic->RunCommand([&] { bound = FLogic->ActivateSource(target); });
    if (!bound) return false;
    if (FLogic->CurIndex() == ARow) return true;
    // A save before the move refreshed the list and the source's row changed.
    SelectSingleRow(FLogic->CurIndex());
    return false;
  };
  SrcList->RowGate = gate;
  SrcTable->RowGate = gate;
  // Moves that do not come through the gate (type-ahead search, code): the
  // editor follows, or the row goes back.
  connect(SrcList->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& ANow) {
    if (FSyncingRow || !ANow.isValid() || !FLogic) return;
    JSONObject* target = FLogic->SourceOfRow(ANow.row());
    // Already bound, for instance by the gate for the same move: nothing to do.
    if (target == FLogic->EditorSource() && ANow.row() == FLogic->CurIndex()) return;
    bool bound = false;
    FLogic->RunCommand([&] { bound = FLogic->ActivateSource(target); });
    // The move failed or the source landed on another row: the selection goes to the row the
    // editor's source is in.
    if (!bound || FLogic->CurIndex() != ANow.row()) SelectSingleRow(FLogic->CurIndex());
  });
  // A double-click edits the current row's source in a dialog.
  connect(SrcList, &QListView::doubleClicked, this, &TForm1::E1Click);
  connect(SrcTable, &QTableView::doubleClicked, this, &TForm1::E1Click);
  connect(header, &QHeaderView::sortIndicatorChanged, this, [this](int ASection, Qt::SortOrder AOrder) {
    // Table section 1 is the logic's column 0, so section 3 sorts by column 2.
    FLogic->RunCommand([&] { FLogic->SetViewSort(ASection - 1, AOrder == Qt::DescendingOrder); });
  });
  bookGroupList->setItemDelegate(new TGroupItemDelegate(bookGroupList));
  // Each keystroke in the box filters again.
  connect(bookGroupList, &QComboBox::editTextChanged, this, &TForm1::FilterEdited);
  // The line edit claims Ctrl+E and others as its own keys (end of line); the
  // window's commands must win there (eventFilter).
  bookGroupList->installEventFilter(this);
  // Focus sits in the combo box's line edit, so its key events are watched as well as the box's.
  bookGroupList->lineEdit()->installEventFilter(this);
  // Picking the item already in the box changes no text.
  connect(bookGroupList, &QComboBox::textActivated, this, [this](const QString& AText) {
    // Picking an item whose text is already in the box emits no editTextChanged: after typing 玄幻
    // in full and picking the item 玄幻, this call turns the filter into an exact group match.
    if (!FLogic->FilterIsExactGroup() && AText != kAllGroups) FilterEdited(AText);
  });
  // Only the editor pane's changes are edits; log lines are not.
  connect(EditData, &QsciScintilla::textChanged, this, [this] {
    // Guarded because the editor can emit before the logic is created or while the window is torn
    // down.
    if (FLogic) FLogic->EditorChanged();
  });
}

void TForm1::CreateMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("文件(&F)"));
  file->setObjectName("File1");
  O1 = AddItem(file, "O1", QStringLiteral("打开书源文件(&O)..."), this, [this] { O1Click(); });
  O1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  A2 = AddItem(file, "A2", QStringLiteral("添加书源文件(&A)..."), this, [this] { A2Click(); });
  A2->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
  // The import dialog runs against the logic directly.
  AddItem(file, "U2", QStringLiteral("从网址导入(&U)..."), this, [this] { TfrmRemoteImport::Execute(this, *FLogic); });
  RecentMenu = file->addMenu(QStringLiteral("最近打开(&J)"));
  RecentMenu->setObjectName("RecentMenu");
  file->addSeparator();
  AddItem(file, "N7", QStringLiteral("新建书源(&N)..."), this, [this] { N7Click(); });
  file->addSeparator();
  E2 = AddItem(file, "E2", QStringLiteral("导出书源文件(&E)..."), this, [this] { E2Click(); });
  E2->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
  R3 = AddItem(file, "R3", QStringLiteral("导出校验报告..."), this, [this] { R3Click(); });
  // Enabled by SetRunButton once a check report exists.
  R3->setEnabled(false);
  file->addSeparator();
  AddItem(file, "M1", QStringLiteral("合并书源文件(&M)..."), this,
          [this] { TfrmMergePreview::Execute(this, *FLogic); });

  QMenu* edit = menuBar()->addMenu(QStringLiteral("编辑(&E)"));
  edit->setObjectName("Edit2");
  U1 = AddItem(edit, "U1", QStringLiteral("撤销(&U)"), this, [this] { U1Click(); });
  U1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
  Y1 = AddItem(edit, "Y1", QStringLiteral("重做(&R)"), this, [this] { Y1Click(); });
  Y1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Y));
  // Window-wide keys; in the editor pane its own undo takes them (eventFilter).
  addAction(U1);
  addAction(Y1);
  edit->addSeparator();
  AddItem(edit, "H2", QStringLiteral("分组名称替换(&H)..."), this, [this] { H2Click(); });
  AddItem(edit, "F1", QStringLiteral("查找重复书源(&F)..."), this,
          [this] { TfrmDuplicates::Execute(this, *FLogic, CheckBox3->isChecked()); });
  AddItem(edit, "V1", QStringLiteral("转换为新格式(&V)"), this, [this] { FLogic->ConvertSelected(); });
  edit->addSeparator();
  // Selecting all lets the next typed text replace the filter.
  L1 = AddItem(edit, "L1", QStringLiteral("转到筛选框(&L)"), this, [this] {
    bookGroupList->setFocus(Qt::ShortcutFocusReason);
    bookGroupList->lineEdit()->selectAll();
  });
  L1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
  connect(edit, &QMenu::aboutToShow, this, &TForm1::EditMenuPopup);
  // The states hold for the open menu; the keys check their own condition.
  connect(edit, &QMenu::aboutToHide, this, [this] {
    U1->setEnabled(true);
    Y1->setEnabled(true);
  });

  QMenu* view = menuBar()->addMenu(QStringLiteral("视图(&V)"));
  view->setObjectName("View1");
  ViewList = AddItem(view, "ViewList", QStringLiteral("列表(&L)"), this, [this] { SetTableView(false); });
  ViewTable = AddItem(view, "ViewTable", QStringLiteral("表格(&T)"), this, [this] { SetTableView(true); });
  ViewList->setCheckable(true);
  ViewTable->setCheckable(true);
  ViewList->setChecked(true);
  // An exclusive group, so a pick unchecks the other view; SetTableView also sets both marks,
  // since it is called from LoadSettings without an action.
  auto* views = new QActionGroup(this);
  views->addAction(ViewList);
  views->addAction(ViewTable);

  QMenu* help = menuBar()->addMenu(QStringLiteral("帮助(&H)"));
  help->setObjectName("Help1");
  AddItem(help, "I1", QStringLiteral("关于(&I)"), this, [this] { I1Click(); });
  help->addSeparator();
  AddItem(help, "W2", QStringLiteral("作者博客(&W)"), this, [this] { W2Click(); });
  AddItem(help, "R2", QStringLiteral("用户指南(&R)"), this, [this] { R2Click(); });

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  AddItem(PopupMenu1, "C3", QStringLiteral("复制新增(&A)"), this, [this] { C3Click(); });
  AddItem(PopupMenu1, "N1", QStringLiteral("新建书源(&N)..."), this, [this] { N7Click(); });
  E1 = AddItem(PopupMenu1, "E1", QStringLiteral("编辑书源(&E)..."), this, [this] { E1Click(); });
  E1->setShortcut(QKeySequence(Qt::Key_F2));
  // Added to the window so F2 edits the current row with the menu closed.
  addAction(E1);
  PopupMenu1->addSeparator();
  AddItem(PopupMenu1, "S2", QStringLiteral("排序 - 书源名称(&S)"), this, [this] { S2Click(); });
  AddItem(PopupMenu1, "G1", QStringLiteral("排序 - 分组(&G)"), this, [this] { G1Click(); });
  PopupMenu1->addSeparator();
  AddItem(PopupMenu1, "H1", QStringLiteral("分组名称替换(&H)..."), this, [this] { H2Click(); });
  PopupMenu1->addSeparator();
  D1 = AddItem(PopupMenu1, "D1", QStringLiteral("删除选中项(&D)"), this, [this] { D1Click(); });
  // Shown in the menu; the key itself is the views' own (the editor pane deletes text).
  D1->setShortcut(QKeySequence(Qt::Key_Delete));
  D1->setShortcutContext(Qt::WidgetShortcut);
  AddItem(PopupMenu1, "C1", QStringLiteral("清空(&C)"), this, [this] { C1Click(); });
  // The views report the position in their viewport's coordinates, so it is mapped from the
  // viewport; the placeholder maps from itself.
  auto showPopup1 = [this](QWidget* AFrom, const QPoint& APos) { PopupMenu1->popup(AFrom->mapToGlobal(APos)); };
  connect(SrcList, &QWidget::customContextMenuRequested, this,
          [this, showPopup1](const QPoint& APos) { showPopup1(SrcList->viewport(), APos); });
  connect(SrcTable, &QWidget::customContextMenuRequested, this,
          [this, showPopup1](const QPoint& APos) { showPopup1(SrcTable->viewport(), APos); });
  connect(StaticText1, &QWidget::customContextMenuRequested, this,
          [this, showPopup1](const QPoint& APos) { showPopup1(StaticText1, APos); });

  PopupMenu2 = new QMenu(this);
  PopupMenu2->setObjectName("PopupMenu2");
  S1 = AddItem(PopupMenu2, "S1", QStringLiteral("保存修改(&S)"), this, [this] { S1Click(); });
  S1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
  // Only while focus is in the editor pane, the one widget it is added to.
  S1->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  EditData->addAction(S1);
  T1 = AddItem(PopupMenu2, "T1", QStringLiteral("测试书源(&T)"), this, [this] { T1Click(); });
  T1->setShortcut(QKeySequence(Qt::Key_F5));
  // Window-wide: F5 starts a test and stops a running one (T1Click).
  addAction(T1);
  PopupMenu2->addSeparator();
  R1 = AddItem(PopupMenu2, "R1", QStringLiteral("撤消(&R)"), this, [this] { EditData->undo(); });
  Z1 = AddItem(PopupMenu2, "Z1", QStringLiteral("重做(&Z)"), this, [this] { EditData->redo(); });
  PopupMenu2->addSeparator();
  C2 = AddItem(PopupMenu2, "C2", QStringLiteral("复制(&C)"), this, [this] { EditData->copy(); });
  X1 = AddItem(PopupMenu2, "X1", QStringLiteral("剪切(&X)"), this, [this] { EditData->cut(); });
  P1 = AddItem(PopupMenu2, "P1", QStringLiteral("粘贴(&P)"), this, [this] { EditData->paste(); });
  PopupMenu2->addSeparator();
  A1 = AddItem(PopupMenu2, "A1", QStringLiteral("全选(&A)"), this, [this] { EditData->selectAll(); });
  PopupMenu2->addSeparator();
  // Does nothing on a trigger; the work is in the toggled handler below.
  W1 = AddItem(PopupMenu2, "W1", QStringLiteral("自动换行(&W)"), this, [] {});
  W1->setCheckable(true);
  // The mark has already flipped when this runs: it is the wanted state.
  connect(W1, &QAction::toggled, this,
          [this](bool AOn) { EditData->setWrapMode(AOn ? QsciScintilla::WrapWord : QsciScintilla::WrapNone); });
  connect(PopupMenu2, &QMenu::aboutToShow, this, &TForm1::PopupMenu2Popup);
  // The states hold for the open menu only; Ctrl+S checks its own condition.
  connect(PopupMenu2, &QMenu::aboutToHide, this, [this] { S1->setEnabled(true); });
  connect(EditData, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& APos) { PopupMenu2->popup(EditData->mapToGlobal(APos)); });
}

// ---------------------------------------------------------------- showing and events

void TForm1::showEvent(QShowEvent* AEvent) {
  // Only the first show: by now the stack has its real width for the placeholder, and the logic
  // announces the whole list so the counts, filter items and rows get filled.
  QMainWindow::showEvent(AEvent);
  if (FShown) return;
  FShown = true;
  PlacePlaceholder();
  FLogic->NotifyListChange(lcSourcesChanged);
}

void TForm1::closeEvent(QCloseEvent* AEvent) {
  // Unsaved editor text first, then the unexported list.
  bool leave = true;
  // && stops at the first refusal, so a cancelled save never goes on to ask about the list; a
  // command that fails also keeps the window open.
  if (!FLogic->RunCommand([&] { leave = FLogic->CheckSaveState() && FLogic->MayDiscardSources(); })) leave = false;
  if (!leave) {
    AEvent->ignore();
    return;
  }
  // Only a close that goes ahead stores the settings.
  SaveSettings();
  QMainWindow::closeEvent(AEvent);
}

void TForm1::PlacePlaceholder() {
  // The placeholder spans the stack's width, 30 px below its top, with 8 px added to its text
  // height: a 22 px hint gives 30 px.
  const int h = StaticText1->sizeHint().height() + 8;
  StaticText1->setGeometry(0, 30, ViewStack->width(), h);
  // Raised so a page switch in the stack does not put a view over it.
  StaticText1->raise();
}

bool TForm1::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AWatched == EditData && AEvent->type() == QEvent::KeyPress) {
    // Tab belongs to the text; Ctrl+Tab leaves the pane for the list.
    auto* key = static_cast<QKeyEvent*>(AEvent);
    // Shift+Ctrl+Tab or Backtab goes back to the filter box; returning true keeps the key from the
    // text.
    if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && key->modifiers().testFlag(Qt::ControlModifier)) {
      if (key->modifiers().testFlag(Qt::ShiftModifier) || key->key() == Qt::Key_Backtab)
        bookGroupList->setFocus(Qt::BacktabFocusReason);
      else
        CurrentView()->setFocus(Qt::TabFocusReason);
      return true;
    }
  }
  if (AWatched == EditData && AEvent->type() == QEvent::ShortcutOverride) {
    // Undo keys in the editor pane undo its typing, not a collection operation.
    auto* key = static_cast<QKeyEvent*>(AEvent);
    // Accepting the override sends the key to the editor as a key press and the window's U1/Y1
    // shortcuts do not fire; Ctrl+Shift+Z is the editor's other redo key.
    const QKeyCombination pressed = key->keyCombination();
    if (pressed == (Qt::CTRL | Qt::Key_Z) || pressed == (Qt::CTRL | Qt::Key_Y) ||
        pressed == (Qt::CTRL | Qt::SHIFT | Qt::Key_Z)) {
      key->accept();
      return true;
    }
  }
  if ((AWatched == bookGroupList || AWatched == bookGroupList->lineEdit()) &&
      AEvent->type() == QEvent::ShortcutOverride && IsCommandKeyInFilter(static_cast<QKeyEvent*>(AEvent))) {
    // Not accepted: the shortcut goes to its action; a key no action takes
    // still reaches the line edit as a key press.
    AEvent->ignore();
    return true;
  }
  // Drags over any part of the views or the placeholder share one handler.
  const bool onList = AWatched == SrcList || AWatched == SrcList->viewport() || AWatched == SrcTable ||
                      AWatched == SrcTable->viewport();
  if ((onList || AWatched == StaticText1) &&
      (AEvent->type() == QEvent::DragEnter || AEvent->type() == QEvent::DragMove || AEvent->type() == QEvent::Drop))
    return HandleDropEvent(AEvent);
  // The placeholder is no layout item, so it follows the stack's size by hand.
  if (AWatched == ViewStack && AEvent->type() == QEvent::Resize) PlacePlaceholder();
  if ((AWatched == SrcList || AWatched == SrcTable) && AEvent->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(AEvent);
    // Delete removes the selected sources here; the menu item's shortcut stays inside the menu.
    if (key->key() == Qt::Key_Delete) {
      D1Click();
      return true;
    }
    // V with or without modifiers, so Ctrl+V too.
    if (key->key() == Qt::Key_V) {
      // Returns true even when the clipboard holds no files, so the key is consumed either way.
      PasteFiles();
      return true;
    }
  }
  return QMainWindow::eventFilter(AWatched, AEvent);
}

bool TForm1::IsCommandKeyInFilter(QKeyEvent* AKey) const {
  // Editing keys stay the filter's: undo and redo of its typing, the clipboard, select all.
  for (QKeySequence::StandardKey text : {QKeySequence::Undo, QKeySequence::Redo, QKeySequence::Copy,
                                         QKeySequence::Cut, QKeySequence::Paste, QKeySequence::SelectAll})
    if (AKey->matches(text)) return false;
  // findChildren searches all descendants, so the actions of every menu, the popups and the recent
  // list count. Example: Ctrl+E matches the enabled export action and returns true, so export
  // runs; Ctrl+Z matches Undo above and returns false, so the box undoes its typing.
  const QKeySequence pressed(AKey->keyCombination());
  for (const QAction* action : findChildren<QAction*>())
    if (action->isEnabled() && action->shortcuts().contains(pressed)) return true;
  return false;
}

bool TForm1::HandleDropEvent(QEvent* AEvent) {
  // Enter and move events derive from the drop event, so one cast serves all three.
  auto* drop = static_cast<QDropEvent*>(AEvent);
  const QStringList files = FilesOf(drop->mimeData());
  if (files.isEmpty()) {
    // No local files: the drag is refused, and returning true still keeps the view from handling
    // it itself.
    drop->ignore();
    return true;
  }
  // Copy, so the drag source never treats the files as moved.
  drop->setDropAction(Qt::CopyAction);
  drop->accept();
  if (AEvent->type() == QEvent::Drop) {
    // The paths are copied out and the drop is finished before loading, so the
    // drag source is released at once and an error box opens outside the drop.
    QTimer::singleShot(0, this, [this, files] { AddDroppedFiles(files); });
  }
  return true;
}

QStringList TForm1::FilesOf(const QMimeData* AData) {
  QStringList files;
  // A null mime data gives an empty list.
  if (!AData) return files;
  QList<QUrl> urls;
  if (AData->hasUrls()) {
    urls = AData->urls();
  } else if (AData->hasFormat("x-special/gnome-copied-files")) {
    // "copy" or "cut", then one URL a line.
    const QStringList lines = QString::fromUtf8(AData->data("x-special/gnome-copied-files")).split('\n');
    // The first line is the copy/cut word, so reading starts at the second; blank lines are
    // skipped.
    for (int i = 1; i < lines.size(); ++i)
      if (!lines[i].trimmed().isEmpty()) urls.push_back(QUrl(lines[i].trimmed()));
  }
  for (const QUrl& url : urls)
    if (url.isLocalFile()) files.push_back(url.toLocalFile());
  return files;
}

void TForm1::AddDroppedFiles(const QStringList& AFiles) {
  std::vector<String> names;
  names.reserve(size_t(AFiles.size()));
  for (const QString& f : AFiles) names.push_back(S(f));
  // All names in one call, in the order they came.
  FLogic->AddFiles(names);
}

void TForm1::PasteFiles() {
  // Only local files on the clipboard count; text on it is left alone.
  const QStringList files = FilesOf(QApplication::clipboard()->mimeData());
  if (!files.isEmpty()) AddDroppedFiles(files);
}

// ---------------------------------------------------------------- commands

void TForm1::O1Click() { FLogic->OpenFileCommand(); }
void TForm1::A2Click() { FLogic->AddFileCommand(); }
void TForm1::N7Click() {
  // AskNewSource returns null on cancel; a new source belongs to its dialog (AOwned) until it is
  // confirmed.
  if (JSONObject* source = TfrmEditSource::AskNewSource(this)) EditSource(source, true);
}
void TForm1::E2Click() { FLogic->ExportCommand(); }
void TForm1::R3Click() { FLogic->ExportReportCommand(); }
void TForm1::H2Click() { FLogic->H2Click(); }
// RunCommand runs the step for the logic; the result of these commands is not needed here.
void TForm1::C3Click() { FLogic->RunCommand([this] { FLogic->CopyAndAdd(); }); }
void TForm1::S2Click() { FLogic->RunCommand([this] { FLogic->SortByName(); }); }
void TForm1::G1Click() { FLogic->RunCommand([this] { FLogic->SortByGroup(); }); }
void TForm1::D1Click() { FLogic->RunCommand([this] { FLogic->RemoveSelected(); }); }
void TForm1::C1Click() { FLogic->RunCommand([this] { FLogic->ClearSources(); }); }
void TForm1::T1Click() {
  // A second F5 while a test runs cancels it.
  if (FTestJob) {
    EndTest(true);
    return;
  }
  auto source = std::make_unique<JSONObject>();
  // A parse that fails makes RunCommand return false and no test starts.
  if (!FLogic->RunCommand([&] { source->Parse(S(EditData->text()), false); })) return;
  // The job owns the parsed copy, so editing the pane while the test runs does not change what is
  // tested.
  FTestJob = std::make_unique<TSourceTestJob>(std::move(source));
  // Created once and reused by later tests.
  if (!FTestTimer) {
    FTestTimer = new QTimer(this);
    FTestTimer->setInterval(30);
    connect(FTestTimer, &QTimer::timeout, this, &TForm1::PollTest);
  }
  FTestTimer->start();
  T1->setText(QStringLiteral("停止测试(&T)"));
}

void TForm1::PollTest() {
  if (!FTestJob) return;
  // Each line with the log's time stamp, as the run's lines have.
  for (const String& line : FTestJob->TakeLines()) FLogic->LogD(line);
  // Lines may come between the drain above and Done turning true, so a finished job is drained
  // once more.
  if (!FTestJob->Done()) return;
  for (const String& line : FTestJob->TakeLines()) FLogic->LogD(line);
  // Read before EndTest frees the job.
  const bool verdict = FTestJob->Verdict();
  const String error = FTestJob->Error();
  EndTest(false);
  if (!error.empty())
    ShowError(error);
  else
    FLogic->LogD(verdict ? u"恭喜, 检测通过!" : u"书源异常!");
}

void TForm1::EndTest(bool ACancelled) {
  if (!FTestJob) return;
  if (ACancelled) {
    // Lines produced before the cancel are still logged, then the cancel notice.
    for (const String& line : FTestJob->TakeLines()) FLogic->LogD(line);
    FLogic->LogD(u"测试已取消");
  }
  // The next T1Click starts a fresh job, since FTestJob is empty again.
  FTestJob.reset();
  FTestTimer->stop();
  T1->setText(QStringLiteral("测试书源(&T)"));
}
void TForm1::U1Click() { FLogic->RunCommand([this] { FLogic->Undo(); }); }
void TForm1::Y1Click() { FLogic->RunCommand([this] { FLogic->Redo(); }); }

void TForm1::EditMenuPopup() {
  const String undo = FLogic->UndoCaption(), redo = FLogic->RedoCaption();
  U1->setEnabled(FLogic->CanUndo());
  Y1->setEnabled(FLogic->CanRedo());
  // The logic's caption for the step is added only when the item is enabled and the caption is not
  // empty: an undo caption X gives "撤销(&U) X".
  U1->setText(QStringLiteral("撤销(&U)") + (U1->isEnabled() && !undo.empty() ? " " + Q(undo) : QString()));
  Y1->setText(QStringLiteral("重做(&R)") + (Y1->isEnabled() && !redo.empty() ? " " + Q(redo) : QString()));
}
void TForm1::Button1Click() {
  // Only starting a run checks the worker count; the same button stops a run, where the field does
  // not matter.
  if (FLogic->RunState() == rsIdle) {
    bool ok = false;
    const int workers = Edit1->text().toInt(&ok);
    // toInt fails on empty text, so a cleared field is refused too.
    if (!ok || workers < 1 || workers > 1000) {
      ShowWarning(u"工作线程数应为 1 到 1000 之间的整数。");
      Edit1->setFocus();
      Edit1->selectAll();
      return;
    }
  }
  FLogic->RunCommand([this] { FLogic->Button1Click(); });
}

void TForm1::E1Click() {
  // With no current row, -1 is passed and a source is only edited when the logic returns one.
  JSONObject* source = FLogic->SourceOfRow(GetCurrentRow());
  if (source) EditSource(source, false);
}

void TForm1::S1Click() {
  // Also reached by Ctrl+S, whose menu state is not computed: same rule here.
  if (!FLogic->EditorSource()) return;
  FLogic->RunCommand([this] { FLogic->SaveEdit(); });
}

void TForm1::PopupMenu2Popup() {
  // The editor's source, also when the filter hides its row.
  S1->setEnabled(FLogic->EditorSource() != nullptr);
  // Every state comes from the editor at the moment the menu opens.
  R1->setEnabled(EditData->isUndoAvailable());
  Z1->setEnabled(EditData->isRedoAvailable());
  X1->setEnabled(EditData->hasSelectedText());
  // Copy and cut both need a selection, so copy takes cut's state.
  C2->setEnabled(X1->isEnabled());
  P1->setEnabled(EditData->SendScintilla(QsciScintillaBase::SCI_CANPASTE) != 0);
  // Without blocking, setting the mark would emit toggled and set the wrap mode again.
  const QSignalBlocker block(W1);
  W1->setChecked(EditData->wrapMode() != QsciScintilla::WrapNone);
}

void TForm1::I1Click() {
  ShowMessage({this, QMessageBox::Information, QStringLiteral("关于我"),
               QApplication::applicationName() +
                   QStringLiteral("\n版本 %1，书源整理工具；使用说明见“帮助 → 用户指南”。").arg(QStringLiteral(TANVORK_VERSION)),
               QMessageBox::Ok});
}

void TForm1::W2Click() {
  if (!OpenWithDesktop(QStringLiteral(TANVORK_HOMEPAGE)))
    ShowError(S(QStringLiteral("无法打开网页：") + QStringLiteral(TANVORK_HOMEPAGE)));
}

// The guide is built into the program: nothing to find on the disk.
void TForm1::R2Click() {
  // Created once and kept; a later choice only shows it and brings it to the front.
  if (!FGuide) FGuide = new TfrmGuide(this);
  FGuide->show();
  FGuide->raise();
  FGuide->activateWindow();
}

TfrmEditSource* TForm1::EditSource(JSONObject* AItem, bool AOwned) {
  // The group names only: 全部 is no group.
  QStringList groups;
  // Taken from the logic's counts, so the names come without their numbers.
  for (const auto& group : FLogic->GroupCounts()) groups.push_back(Q(group.first));
  auto* dialog = new TfrmEditSource(this, *FLogic, groups);
  dialog->SetData(AItem, AOwned);
  // OK in the dialog hands the source and its writer back, and the logic applies them inside
  // RunCommand.
  dialog->CallBack = [this](JSONObject* ASource, const std::function<void(JSONObject*)>& AApply) {
    FLogic->RunCommand([&] { FLogic->EditorDialogResult(ASource, AApply); });
  };
  // The window parents the dialog; the weak pointer empties itself when the dialog is deleted, so
  // several dialogs can come and go.
  FEditors.emplace_back(dialog);
  dialog->show();
  return dialog;
}

// Returns the live dialogs and drops the emptied pointers from FEditors at the same time.
std::vector<TfrmEditSource*> TForm1::EditorDialogs() {
  std::vector<TfrmEditSource*> open;
  std::vector<QPointer<TfrmEditSource>> kept;
  for (const QPointer<TfrmEditSource>& p : FEditors)
    if (p) {
      open.push_back(p.data());
      kept.push_back(p);
    }
  FEditors.swap(kept);
  return open;
}

// ---------------------------------------------------------------- window operations

String TForm1::GetGroupFilterText() { return S(bookGroupList->currentText()); }

void TForm1::SetGroupFilterItems(const std::vector<String>& AItems) {
  // Clearing and refilling would otherwise reach FilterEdited and filter again.
  const QSignalBlocker block(bookGroupList);
  const QString text = bookGroupList->currentText();
  const int cursor = bookGroupList->lineEdit() ? bookGroupList->lineEdit()->cursorPosition() : 0;
  bookGroupList->clear();
  QStringList items{kAllGroups};
  for (const String& item : AItems) items.push_back(Q(item));
  bookGroupList->addItems(items);
  // The counts the logic has for these names (the drop-down shows them).
  const auto& counts = FLogic ? FLogic->GroupCounts() : std::vector<std::pair<String, int>>();
  // A count is attached by position and only where the names match: items {"A","B"} with counts
  // {("A",3),("B",5)} show A (3) and B (5); a count list in another order shows no counts.
  for (size_t i = 0; i < AItems.size(); ++i)
    if (i < counts.size() && counts[i].first == AItems[i]) bookGroupList->setItemData(int(i) + 1, counts[i].second);
  // A picked group stays the picked item.
  const int picked = FLogic && FLogic->FilterIsExactGroup() ? bookGroupList->findText(text) : -1;
  if (picked > 0) bookGroupList->setCurrentIndex(picked);
  // After setCurrentIndex, which would replace the text, so the text and cursor the user had come
  // back.
  bookGroupList->setEditText(text);
  if (bookGroupList->lineEdit()) bookGroupList->lineEdit()->setCursorPosition(cursor);
}

void TForm1::SetRowCount(int ACount) {
  FListModel->SetCount(ACount);
  // A new row count can follow a sort the logic dropped, so the header is checked each time.
  SyncSortIndicator();
}

void TForm1::SyncSortIndicator() {
  // The logic may have dropped the order (the list's own sort commands).
  if (!FLogic) return;
  QHeaderView* header = SrcTable->horizontalHeader();
  // The logic's column 0 is table section 1; no sort (-1) stays -1.
  const int section = FLogic->ViewSortColumn() < 0 ? -1 : FLogic->ViewSortColumn() + 1;
  const Qt::SortOrder order = FLogic->ViewSortDescending() ? Qt::DescendingOrder : Qt::AscendingOrder;
  // With no section, the order does not matter.
  if (header->sortIndicatorSection() == section && (section < 0 || header->sortIndicatorOrder() == order)) return;
  // Blocked so the header does not send the change back into SetViewSort.
  const QSignalBlocker block(header);
  header->setSortIndicator(section, order);
}

int TForm1::GetCurrentRow() {
  const QModelIndex current = SrcList->selectionModel()->currentIndex();
  return current.isValid() ? current.row() : -1;
}

bool TForm1::IsRowSelected(int ARow) {
  // Any cell: the list selects its one column, the table whole rows.
  return SrcList->selectionModel()->rowIntersectsSelection(ARow, QModelIndex());
}

void TForm1::SelectSingleRow(int ARow) {
  // Column 0 in the list and column 1 in the table, a cell each view shows.
  const QModelIndex index = FListModel->index(ARow, TableViewShown() ? 1 : 0);
  // Keeps the currentChanged handler from treating this move as the user's.
  FSyncingRow = true;
  if (index.isValid()) {
    SrcList->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    CurrentView()->scrollTo(index);
  } else if (ARow < 0) {
    SrcList->selectionModel()->clear();
  }
  FSyncingRow = false;
}

void TForm1::SetPlaceholderVisible(bool AVisible) {
  StaticText1->setVisible(AVisible);
  // The tooltip is on the list only.
  SrcList->setToolTip(AVisible ? QStringLiteral("将书源文件拖入此处") : QString());
}

void TForm1::SetPlaceholderText(const String& AText) { StaticText1->setText(Q(AText)); }

void TForm1::SetStatusText(TStatusPanel APanel, const String& AText) {
  (APanel == spSourceCount ? StatusPanel0 : StatusPanel1)->setText(Q(AText));
}

String TForm1::GetEditorText() { return S(EditData->text()); }
// setText emits textChanged, so the logic's EditorChanged also runs for text it sets itself.
void TForm1::SetEditorText(const String& AText) { EditData->setText(Q(AText)); }

String TForm1::InputName(const String& ACaption, const String& APrompt, const String& ADefault) {
  QString text = Q(ADefault);
  // Cancel returns the default untouched.
  if (!InputQuery(this, Q(ACaption), Q(APrompt), text)) return ADefault;
  return S(text);
}

TSaveAnswer TForm1::AskSave(const String& AText, const String& ATitle) {
  switch (ShowMessage({this, QMessageBox::Information, Q(ATitle), Q(AText),
                       QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel})) {
    case QMessageBox::Yes:
      return TSaveAnswer::Yes;
    case QMessageBox::No:
      return TSaveAnswer::No;
    // Cancel and anything else, such as closing the box, count as Cancel.
    default:
      return TSaveAnswer::Cancel;
  }
}

bool TForm1::ChooseOpenFile(const String& ATitle, String& AFileName) {
  // With no name yet the dialog opens in the folder used last.
  QString name = AFileName.empty() ? LastFolder() : Q(AFileName);
  if (!ChooseSourceFile(this, Q(ATitle), false, name)) return false;
  AFileName = S(name);
  RememberFolder(name);
  // Only opened files enter the recent list here; saved ones get there through ShowFileState.
  AddRecentFile(name);
  return true;
}

bool TForm1::ChooseSaveFile(const String& ATitle, String& AFileName) {
  QString name = AFileName.empty() ? LastFolder() : Q(AFileName);
  if (!ChooseSourceFile(this, Q(ATitle), true, name)) return false;
  AFileName = S(name);
  RememberFolder(name);
  return true;
}

bool TForm1::ChooseReportFile(const String& ATitle, String& AFileName) {
  QString name = Q(AFileName);
  if (!::ChooseReportFile(this, Q(ATitle), name)) return false;
  AFileName = S(name);
  return true;
}

bool TForm1::RunReplaceGroupDialog(TReplaceGroupInput& AInput) { return TfrmReplaceGroup::Execute(this, AInput); }

void TForm1::ShowError(const String& AMessage) { ShowErrorBox(this, Q(AMessage)); }

void TForm1::ShowWarning(const String& AMessage) {
  ShowMessage({this, QMessageBox::Warning, QStringLiteral("提示"), Q(AMessage), QMessageBox::Ok});
}

void TForm1::ShowFileState(const String& AFileName, bool AModified) {
  if (!AFileName.empty()) AddRecentFile(Q(AFileName));
  // For example "app - list.json *" for a modified file; with no file name just the application
  // name.
  QString title = QApplication::applicationName();
  if (!AFileName.empty()) title += QStringLiteral(" - ") + QFileInfo(Q(AFileName)).fileName();
  if (AModified) title += QStringLiteral(" *");
  setWindowTitle(title);
}

bool TForm1::AskYesNo(const String& AText, const String& ATitle, bool ADefault) {
  return ShowMessage({this, QMessageBox::Question, Q(ATitle), Q(AText), QMessageBox::Yes | QMessageBox::No,
                      ADefault ? QMessageBox::Yes : QMessageBox::No}) == QMessageBox::Yes;
}

void TForm1::SourceLeaving(JSONObject* AItem) {
  // With no dialogs open, the pruning walk is skipped.
  if (FEditors.empty()) return;
  // Every dialog on the leaving source is detached, so none writes into it later.
  for (TfrmEditSource* dialog : EditorDialogs())
    if (dialog->Data() == AItem) dialog->Detach();
}

TRunOptions TForm1::ReadRunOptions() {
  TRunOptions options;
  // The worker count goes over as text; the logic reads the number itself.
  options.WorkerCount = S(Edit1->text());
  options.RemoveRepeat = CheckBox1->isChecked();
  options.RealDedupe = CheckBox3->isChecked();
  options.CheckSources = CheckBox2->isChecked();
  // Deep checking probes all requests; otherwise only the site.
  options.Probes = CheckBox4->isChecked() ? psAll : psSite;
  return options;
}

void TForm1::SetRunButton(TRunState AState, const String& ACaption) {
  const int was = FRunState;
  FRunState = AState;
  Button1->setProperty("Tag", int(AState));
  Button1->setText(Q(ACaption));
  if (AState == rsStopping)
    if (TForm2* wait = TForm2::Current()) wait->Label1->setText(QStringLiteral("正在停止..."));
  // The run finishes its end after this call: what it did is said after it.
  if (AState == rsIdle && was != rsIdle)
    QTimer::singleShot(0, this, [this] {
      if (FLogic) FLogic->RunCommand([this] { FLogic->RunEnded(); });
    });
  // A report exists once a check stage has run; it is written between runs.
  R3->setEnabled(AState == rsIdle && FLogic && FLogic->HasCheckReport());
}

void TForm1::ClearLog() {
  // The read-only flag also blocks changes made by the program, so it is lifted for the clear.
  edtLog->setReadOnly(false);
  edtLog->clear();
  edtLog->setReadOnly(true);
}

void TForm1::AppendLog(const String& ALine) {
  // The pane is read-only for the user, not for the program.
  edtLog->setReadOnly(false);
  edtLog->append(Q(ALine) + '\n');
  edtLog->setReadOnly(true);
  const int last = edtLog->lines() - 1;
  edtLog->ensureLineVisible(last < 0 ? 0 : last);
}

void TForm1::SetProgress(int AMin, int AMax, int APosition) {
  // An equal or lower maximum becomes the minimum plus one, so the range is never empty: (0, 0, 0)
  // gives range 0–1 at 0.
  ProgressBar1->setRange(AMin, AMax > AMin ? AMax : AMin + 1);
  ProgressBar1->setValue(APosition);
}

void TForm1::SetProgressVisible(bool AVisible) { ProgressBar1->setVisible(AVisible); }
void TForm1::StartStatusTimer() { Timer1->start(); }
void TForm1::StopStatusTimer() { Timer1->stop(); }
// The wait dialog works with the logic directly; RequestClose asks it to close.
void TForm1::ShowWaitDialog() { TForm2::ShowWait(this, *FLogic); }
void TForm1::CloseWaitDialog() { TForm2::RequestClose(); }

void TForm1::SetWaitText(const String& AText) {
  // Stopping is what the user waits for now.
  if (FRunState == rsStopping) return;
  if (TForm2* wait = TForm2::Current())
    wait->ShowText(AText.empty() ? QStringLiteral("正在处理, 请等待...") : Q(AText));
}

// ---------------------------------------------------------------- views, filter, remembered settings

bool TForm1::TableViewShown() const { return ViewStack->currentWidget() == SrcTable; }

QAbstractItemView* TForm1::CurrentView() const {
  return TableViewShown() ? static_cast<QAbstractItemView*>(SrcTable) : static_cast<QAbstractItemView*>(SrcList);
}

void TForm1::SetTableView(bool ATable) {
  // Read before the switch, since CurrentView changes with it.
  const bool focused = CurrentView()->hasFocus();
  ViewStack->setCurrentWidget(ATable ? static_cast<QWidget*>(SrcTable) : static_cast<QWidget*>(SrcList));
  ViewList->setChecked(!ATable);
  ViewTable->setChecked(ATable);
  // The current row stays; its cell is one the shown view has.
  const QModelIndex current = SrcList->selectionModel()->currentIndex();
  if (current.isValid()) {
    FSyncingRow = true;
    const QModelIndex cell = FListModel->index(current.row(), ATable ? 1 : 0);
    // NoUpdate moves the current cell to a column the shown view has without touching the
    // selection.
    SrcList->selectionModel()->setCurrentIndex(cell, QItemSelectionModel::NoUpdate);
    FSyncingRow = false;
    CurrentView()->scrollTo(cell);
  }
  if (focused) CurrentView()->setFocus();
  PlacePlaceholder();
  // Stored at once, also when called from LoadSettings.
  QSettings().setValue(QStringLiteral("view/table"), ATable);
}

QString TForm1::GroupItemCaption(int AIndex) const {
  const QVariant count = bookGroupList->itemData(AIndex, Qt::UserRole);
  const QString text = bookGroupList->itemText(AIndex);
  // The caption the drop-down shows, e.g. "A (3)"; an item without a count gives its bare text.
  return count.isValid() ? QStringLiteral("%1 (%2)").arg(text).arg(count.toInt()) : text;
}

void TForm1::FilterEdited(const QString& AText) {
  const int index = bookGroupList->currentIndex();
  // Exact only when the text is the current item's own text and that item is a group. Picking 武侠
  // gives exact; typing 武 does not.
  bool exact = index > 0 && AText == bookGroupList->itemText(index);
  if (index == 0 && AText == kAllGroups) {
    // 全部: no filter, and the box is empty for typing.
    const QSignalBlocker block(bookGroupList);
    // The blocker keeps the cleared text from calling FilterEdited a second time; the filter then
    // runs on empty text.
    bookGroupList->setEditText(QString());
    exact = false;
  }
  FLogic->RunCommand([&] { FLogic->FilterChanged(exact); });
  // A new set of rows starts at its top.
  SrcList->scrollToTop();
  SrcTable->scrollToTop();
}

QString TForm1::LastFolder() { return QSettings().value(QStringLiteral("files/lastFolder")).toString(); }

void TForm1::RememberFolder(const QString& AFileName) {
  const QFileInfo info(AFileName);
  // A folder is stored as it stands and a file by its folder; an empty result stores nothing.
  const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  if (!folder.isEmpty()) QSettings().setValue(QStringLiteral("files/lastFolder"), folder);
}

QStringList TForm1::RecentFiles() const { return QSettings().value(QStringLiteral("files/recent")).toStringList(); }

void TForm1::AddRecentFile(const QString& AFileName) {
  // Stored as absolute paths, so one file reached two ways counts once.
  const QString path = QFileInfo(AFileName).absoluteFilePath();
  QStringList recent = RecentFiles();
  // Already first: nothing changes, and the menu is not rebuilt.
  if (!recent.isEmpty() && recent.front() == path) return;
  recent.removeAll(path);
  recent.prepend(path);
  while (recent.size() > kRecentFiles) recent.removeLast();
  QSettings().setValue(QStringLiteral("files/recent"), recent);
  UpdateRecentMenu();
}

void TForm1::UpdateRecentMenu() {
  RecentMenu->clear();
  const QStringList recent = RecentFiles();
  for (int i = 0; i < recent.size(); ++i) {
    const QString path = recent[i];
    // The number with & is the item's access key: &1 to &8.
    QAction* item = RecentMenu->addAction(QStringLiteral("&%1 %2").arg(i + 1).arg(path));
    // The path is captured by value, so each item opens its own file after later rebuilds.
    connect(item, &QAction::triggered, this, [this, path] { OpenRecentFile(path); });
  }
  RecentMenu->setEnabled(!recent.isEmpty());
}

void TForm1::OpenRecentFile(const QString& AFileName) {
  // Asks about the unexported list first, so a refusal leaves even a missing entry in the list.
  if (!FLogic->MayDiscardSources()) return;
  if (!QFileInfo::exists(AFileName)) {
    // Gone since: it leaves the list.
    QStringList recent = RecentFiles();
    recent.removeAll(AFileName);
    QSettings().setValue(QStringLiteral("files/recent"), recent);
    UpdateRecentMenu();
    ShowError(S(QStringLiteral("文件不存在：") + AFileName));
    return;
  }
  RememberFolder(AFileName);
  FLogic->RunCommand([&] { FLogic->OpenSrcFile(S(AFileName)); });
}

// The window's comfort, never the collection: size, splitters, the view,
// the run options.
void TForm1::LoadSettings() {
  QSettings settings;
  const QByteArray geometry = settings.value(QStringLiteral("window/geometry")).toByteArray();
  // An empty value means nothing was stored, and the defaults from the constructor stay.
  if (!geometry.isEmpty()) restoreGeometry(geometry);
  const QByteArray split1 = settings.value(QStringLiteral("window/splitter1")).toByteArray();
  if (!split1.isEmpty()) Splitter1->restoreState(split1);
  const QByteArray split2 = settings.value(QStringLiteral("window/splitter2")).toByteArray();
  if (!split2.isEmpty()) Splitter2->restoreState(split2);
  const QByteArray columns = settings.value(QStringLiteral("view/columns")).toByteArray();
  if (!columns.isEmpty()) {
    QHeaderView* header = SrcTable->horizontalHeader();
    const QSignalBlocker block(header);
    // Blocked, so restoring emits no sort change into the logic.
    header->restoreState(columns);
    // The order of the rows is the session's: it starts unsorted.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    // The restored state can show the list column again, so it is hidden again.
    SrcTable->setColumnHidden(TSourceTableModel::kListColumn, true);
  }
  bool ok = false;
  const int workers = settings.value(QStringLiteral("run/workers")).toInt(&ok);
  // The same 1–1000 rule as starting a run; anything else keeps "60".
  if (ok && workers >= 1 && workers <= 1000) Edit1->setText(QString::number(workers));
  auto check = [&](QCheckBox* ABox, const char* AKey) {
    const QVariant v = settings.value(QLatin1String(AKey));
    // A key never stored leaves the box as built: 去除重复 and 真实去重 on, the others off.
    if (v.isValid()) ABox->setChecked(v.toBool());
  };
  check(CheckBox1, "run/removeRepeat");
  check(CheckBox3, "run/realDedupe");
  check(CheckBox2, "run/check");
  check(CheckBox4, "run/deep");
  // Also shows the page and marks the view menu; the choice is written back at once.
  SetTableView(settings.value(QStringLiteral("view/table"), false).toBool());
  // Fills the recent list from the stored paths.
  UpdateRecentMenu();
}

void TForm1::SaveSettings() {
  QSettings settings;
  settings.setValue(QStringLiteral("window/geometry"), saveGeometry());
  settings.setValue(QStringLiteral("window/splitter1"), Splitter1->saveState());
  settings.setValue(QStringLiteral("window/splitter2"), Splitter2->saveState());
  settings.setValue(QStringLiteral("view/columns"), SrcTable->horizontalHeader()->saveState());
  settings.setValue(QStringLiteral("view/table"), TableViewShown());
  bool ok = false;
  const int workers = Edit1->text().toInt(&ok);
  // An invalid count in the field is not stored; the last good value stays.
  if (ok && workers >= 1 && workers <= 1000) settings.setValue(QStringLiteral("run/workers"), workers);
  settings.setValue(QStringLiteral("run/removeRepeat"), CheckBox1->isChecked());
  settings.setValue(QStringLiteral("run/realDedupe"), CheckBox3->isChecked());
  settings.setValue(QStringLiteral("run/check"), CheckBox2->isChecked());
  settings.setValue(QStringLiteral("run/deep"), CheckBox4->isChecked());
}
