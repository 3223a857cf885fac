/*
 * Edits one book source JSON object in a non-modal dialog with one of two bodies: a single
 * scrolling grid of line edits for the flat older format, or tabbed pages (basic, addresses, one
 * per rule object) for the current format. SetData picks the body from the source's format, and
 * BuildBody builds it above a fixed button row. On show, the inputs are filled from the object and
 * each input's text is recorded in FShownTexts, so that ApplayEdit later writes back only the
 * inputs whose text changed. Confirming applies the edits to a copy to check that it is still a
 * source, then hands the real object and an edit-applying function to CallBack. Testing runs the
 * edited copy in a TSourceTestJob polled by a timer, and an event filter turns wheel turns
 * anywhere in the dialog into single steps of the visible scroll area.
 */
#include "ui/uFrmEditSource.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextDocument>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "app/format3/uBookSource3.h"
#include "app/session/uMainLogic.h"
#include "app/check/uSourceCheck.h"
#include "app/sources/uStrictJson.h"
#include "json/KivJson.h"
#include "support/KivStr.h"
#include "ui/uSourceTestJob.h"
#include "ui/uUiPrompts.h"

namespace {

// Converts the project's UTF-16 String to a QString for display.
QString Q(const String& S) { return QString::fromStdU16String(S); }

// Which widget the flat form creates for a spec. kInputs holds one combo and one memo, and
// BuildFormat2Body keeps a pointer to the last of each.
enum TInputKind { ikCombo, ikMemo, ikEdit };

// One input of the flat form: its JSON member key, the widget kind, and the colour and boldness of
// its caption label.
struct TInputSpec {
  const char16_t* Key;
  TInputKind Kind;
  QRgb Colour;
  bool Bold;
};

// Plain RGB values; QColor built from a QRgb ignores the alpha byte, so these draw fully opaque.
constexpr QRgb kBlack = 0x000000, kRed = 0xFF0000, kTeal = 0x008080, kGreen = 0x008000, kNavy = 0x000080;

// The inputs in creation order: filling and reading walk them in this order.
const TInputSpec kInputs[] = {
    {u"bookSourceGroup", ikCombo, kBlack, true},
    {u"ruleFindUrl", ikMemo, kBlack, true},
    {u"bookSourceName", ikEdit, kRed, true},
    {u"bookSourceUrl", ikEdit, kRed, true},
    {u"loginUrl", ikEdit, kTeal, false},
    {u"ruleSearchUrl", ikEdit, kGreen, true},
    {u"ruleSearchList", ikEdit, kGreen, true},
    {u"ruleSearchName", ikEdit, kGreen, true},
    {u"ruleSearchAuthor", ikEdit, kGreen, true},
    {u"ruleSearchKind", ikEdit, kGreen, true},
    {u"ruleSearchLastChapter", ikEdit, kGreen, false},
    {u"ruleSearchCoverUrl", ikEdit, kGreen, true},
    {u"ruleSearchNoteUrl", ikEdit, kGreen, true},
    {u"ruleBookUrlPattern", ikEdit, kBlack, false},
    {u"ruleBookName", ikEdit, kBlack, false},
    {u"ruleBookAuthor", ikEdit, kBlack, false},
    {u"ruleCoverUrl", ikEdit, kBlack, false},
    {u"ruleBookKind", ikEdit, kBlack, false},
    {u"ruleBookLastChapter", ikEdit, kBlack, false},
    {u"ruleIntroduce", ikEdit, kBlack, true},
    {u"ruleChapterUrl", ikEdit, kBlack, true},
    {u"ruleChapterList", ikEdit, kBlack, true},
    {u"ruleChapterUrlNext", ikEdit, kBlack, false},
    {u"ruleChapterName", ikEdit, kNavy, true},
    {u"ruleContentUrl", ikEdit, kBlack, true},
    {u"ruleContentUrlNext", ikEdit, kBlack, false},
    {u"ruleBookContent", ikEdit, kNavy, true},
    {u"httpUserAgent", ikEdit, kTeal, false},
};

// How a field of the current format's pages reads and writes its member.
enum TFieldKind {
  fkLine,     // text, one line
  fkMemo,     // text, several lines
  fkGroup,    // text, the group drop-down
  fkType,     // integer 0..3 from a drop-down
  fkInt,      // integer
  fkBool,     // switch, on when absent
  fkHeader,   // `header`: an object or its text
  fkExplore,  // `exploreUrl`: text or an array
  fkRule,     // a member of a rule object
};

// One row of a current-format page: the member key, the caption shown in its label, and how the
// row is read and written.
struct TField3 {
  const char16_t* Key;
  const char* Caption;
  TFieldKind Kind;
};

// The basic page in display order. The enabled switch and the weight reuse CheckBox1 and Edit27
// from the button row rather than creating new widgets.
const TField3 kBasic3[] = {
    {u"bookSourceName", "书源名称", fkLine},
    {u"bookSourceUrl", "书源URL", fkLine},
    {u"bookSourceGroup", "书源分组", fkGroup},
    {u"bookSourceType", "书源类型", fkType},
    {u"enabled", "书源开关", fkBool},
    {u"enabledExplore", "发现开关", fkBool},
    {u"customOrder", "手动排序", fkInt},
    {u"weight", "权重", fkInt},
    {u"concurrentRate", "并发率", fkLine},
    {u"loginUrl", "登录URL", fkLine},
    {u"bookUrlPattern", "书籍详情URL正则", fkLine},
    {u"header", "请求头", fkHeader},
    {u"bookSourceComment", "书源注释", fkMemo},
};

// The search and explore page; both rows become memos, the explore one taller and allowed to grow.
const TField3 kAddresses3[] = {
    {u"searchUrl", "搜索地址", fkMemo},
    {u"exploreUrl", "发现地址", fkExplore},
};

// Captions for bookSourceType values 0 to 3, indexed by the value; the type combo stores the index
// itself as item data.
const char* const kTypeNames[] = {"文本", "音频", "图片", "文件"};

// A key-to-caption pair, used for tab captions and for rule member labels.
struct TCaption {
  const char16_t* Key;
  const char* Caption;
};

const TCaption kRuleCaptions[] = {
    {u"ruleSearch", "搜索规则"},    {u"ruleExplore", "发现规则"}, {u"ruleBookInfo", "详情规则"},
    {u"ruleToc", "目录规则"},       {u"ruleContent", "正文规则"}, {u"ruleReview", "段评规则"},
};

const TCaption kMemberCaptions[] = {
    {u"checkKeyWord", "校验关键字"}, {u"bookList", "书籍列表"},       {u"name", "书名"},
    {u"author", "作者"},             {u"intro", "简介"},               {u"kind", "分类"},
    {u"lastChapter", "最新章节"},    {u"updateTime", "更新时间"},     {u"bookUrl", "书籍URL"},
    {u"coverUrl", "封面URL"},        {u"wordCount", "字数"},           {u"init", "预处理"},
    {u"tocUrl", "目录URL"},          {u"canReName", "允许修改书名"},   {u"downloadUrls", "下载URL"},
    {u"preUpdateJs", "更新目录前JS"}, {u"chapterList", "目录列表"},    {u"chapterName", "章节名称"},
    {u"chapterUrl", "章节URL"},      {u"formatJs", "格式化JS"},        {u"isVolume", "卷名标识"},
    {u"isVip", "VIP标识"},           {u"isPay", "购买标识"},           {u"nextTocUrl", "目录下一页URL"},
    {u"content", "正文"},            {u"title", "章节标题"},           {u"nextContentUrl", "正文下一页URL"},
    {u"webJs", "网页JS"},            {u"sourceRegex", "资源正则"},     {u"replaceRegex", "替换正则"},
    {u"imageStyle", "图片样式"},     {u"imageDecode", "图片解密"},     {u"payAction", "购买操作"},
    {u"reviewUrl", "段评URL"},       {u"avatarRule", "头像"},          {u"contentRule", "段评内容"},
    {u"postTimeRule", "发布时间"},   {u"reviewQuoteUrl", "段评回复URL"}, {u"voteUpUrl", "点赞URL"},
    {u"voteDownUrl", "点踩URL"},     {u"postReviewUrl", "发表段评URL"}, {u"postQuoteUrl", "回复段评URL"},
    {u"deleteUrl", "删除段评URL"},
};

// Linear search; a key missing from the table falls back to its own JSON name, so a rule or member
// added to RuleObjects() still gets a usable caption.
QString CaptionOf(const TCaption* ABegin, const TCaption* AEnd, StringView AKey) {
  for (const TCaption* c = ABegin; c != AEnd; ++c)
    if (AKey == c->Key) return QString::fromUtf8(c->Caption);
  return Q(String(AKey));
}

// Position of a key in TBookSourceItem::FieldKeys, or -1. makeLabel indexes FieldCaptions with the
// result directly, so every key in kInputs must be found here.
int FieldIndex(StringView AKey) {
  for (int i = 0; i < bsfFieldCount; ++i)
    if (AKey == TBookSourceItem::FieldKeys[i]) return i;
  return -1;
}

// A whole decimal integer in the 32-bit range, or nothing.
bool ParseDecimal(const QString& AText, int32_t& AValue) {
  // toStdString yields UTF-8; any non-ASCII character produces bytes that from_chars rejects.
  const std::string digits = AText.toStdString();
  if (digits.empty()) return false;
  int32_t v = 0;
  // from_chars accepts a leading minus but no plus sign or spaces, and reports values outside
  // int32 as out of range. For example "-5" gives -5, while "12a" and "3000000000" both fail.
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end check rejects trailing characters that from_chars would otherwise leave unread.
  if (err != std::errc() || end != digits.data() + digits.size()) return false;
  AValue = v;
  return true;
}

// setFamilies lets Qt fall back along the list to the first installed family, so one list serves
// several platforms.
QFont FamilyFont(const QStringList& AFamilies, int APointSize, bool ABold = false) {
  QFont f;
  f.setFamilies(AFamilies);
  f.setPointSize(APointSize);
  f.setBold(ABold);
  return f;
}

// kSongTi is used for captions and kCourier, a monospace list, for every input.
const QStringList kSongTi = {"宋体", "SimSun", "NSimSun", "WenQuanYi Micro Hei", "Noto Sans CJK SC"};
const QStringList kCourier = {"Courier New", "DejaVu Sans Mono", "WenQuanYi Micro Hei Mono", "Monospace"};

// Names of dynamic properties stored on input widgets. The key ties an input to its JSON member,
// the kind holds its TFieldKind as an int, and rule and member address fkRule memos.
const char kKeyProperty[] = "jsonKey";
const char kKindProperty[] = "fieldKind";
const char kRuleProperty[] = "jsonRule";
const char kMemberProperty[] = "jsonMember";
// The member's text had CR LF line ends: an edit writes them back so.
const char kCrLfProperty[] = "crlf";

// Shared by every dialog in the process: resizeEvent updates it and FormCreate starts each new
// dialog at the last size, initially 1198 by 743.
QSize GRememberedSize(1198, 743);

// The text as typed. toPlainText() would turn no-break spaces into spaces,
// which rules that remove them rely on.
QString MemoText(const QPlainTextEdit* AMemo) {
  QString text = AMemo->document()->toRawText();
  // Raw text separates blocks with U+2029; turning those into newlines gives the same line breaks
  // plain text would have.
  text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  return text;
}

// CRLF pairs are collapsed first and lone CRs after, so "a\r\nb\rc" becomes "a\nb\nc". Replacing
// lone CRs first would give "a\n\nb".
QString ForDisplay(QString AText) { return AText.replace("\r\n", "\n").replace('\r', '\n'); }

bool IsScriptText(const QString& AText) {
  // The check is made on trimmed, lower-cased text, so " @JS: x" also counts as a script.
  const QString t = AText.trimmed().toLower();
  return t.startsWith(QLatin1String("@js:")) || t.startsWith(QLatin1String("<js>"));
}

// Numbers and switches keep the JSON type they are stored with: a file that
// quotes them keeps doing so, the rest get real numbers and booleans.
void WriteInt(JSONObject* ASource, StringView AKey, int64_t AValue) {
  // For example, a stored "5" edited to 7 becomes the string "7". An absent or numeric member is
  // written as an int64.
  PJSONValue v = ASource->GetItem(AKey);
  if (v && v->Type() == jdtString)
    ASource->SetString(AKey, QString::number(AValue).toStdU16String());
  else
    ASource->SetInt64(AKey, AValue);
}

void WriteBool(JSONObject* ASource, StringView AKey, bool AValue) {
  // The same rule applies here: a stored "false" string becomes "true" or "false", and anything
  // else becomes a JSON boolean.
  PJSONValue v = ASource->GetItem(AKey);
  if (v && v->Type() == jdtString)
    ASource->SetString(AKey, AValue ? u"true" : u"false");
  else
    ASource->SetBoolean(AKey, AValue);
}

// The container a member holds (object or array), or nothing.
const JSONBase* ContainerOf(const JSONObject* ASource, StringView AKey) {
  PJSONValue v = ASource->GetItem(AKey);
  // Callers tell an object from an array with IsJSONObject or IsJSONArray on the returned
  // container.
  return v && v->Type() == jdtObject ? v->GetObject() : nullptr;
}

// Whether the form can edit a rule without losing it: absent, null, an
// object, or text that is blank or holds an object (as TBookSource3 reads it).
bool RuleEditable(const JSONObject* ASource, StringView ARule) {
  PJSONValue v = ASource->GetItem(ARule);
  // Absent or null is editable because ApplyFormat3 puts an empty object in place of null before
  // writing a member.
  if (!v || v->Type() == jdtNull) return true;
  // An object-typed value counts only when it holds an object, not an array.
  if (v->Type() == jdtObject) return v->GetObject() && v->GetObject()->IsJSONObject();
  if (v->Type() != jdtString) return false;
  const String text = Trim(v->AsString());
  if (text.empty()) return true;
  // Text that does not start with a brace after trimming, for example "@js:...", cannot be read as
  // rule members.
  if (text[0] != u'{') return false;
  JSONObject parsed;
  // Only whether the text parses matters; the parsed object is discarded.
  try {
    parsed.Parse(text, false);
  } catch (const Exception&) {
    return false;
  }
  return true;
}

// A strict JSON text whose value is an object (AArray: an array); else the fault in AError.
bool IsJsonContainer(const QString& AText, bool AArray, QString& AError) {
  // A syntax fault fills AError with its line and column. Text that is valid but of the wrong
  // kind, such as "[1]" when an object is wanted, returns false and leaves AError empty, and
  // FormError then omits the location.
  TJsonSyntaxIssue issue;
  if (!IsStrictJson(AText.toStdU16String(), issue)) {
    AError = QStringLiteral("第%1行第%2列: %3").arg(issue.Line).arg(issue.Column).arg(Q(issue.Message));
    return false;
  }
  const QString t = AText.trimmed();
  return !t.isEmpty() && t[0] == (AArray ? QLatin1Char('[') : QLatin1Char('{'));
}

int MemoHeight(const QPlainTextEdit* AMemo, int ALines) {
  // Adds the frame on both sides, the document margin at top and bottom, and 2 spare pixels. For
  // example, a line spacing of 15, 4 lines, a frame of 1 and a margin of 4 give 60 + 2 + 8 + 2 =
  // 72.
  return AMemo->fontMetrics().lineSpacing() * ALines + 2 * AMemo->frameWidth() +
         int(2 * AMemo->document()->documentMargin()) + 2;
}

}  // namespace

// The window flags give only a title and a close button. The body is not built here but by
// SetData, or by the first show.
TfrmEditSource::TfrmEditSource(QWidget* AParent, TMainLogic& ALogic, QStringList AGroups)
    : QDialog(AParent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      FLogic(ALogic),
      FGroups(std::move(AGroups)) {
  // Every way of closing (OK, cancel, Detach) destroys the dialog, and with it, through the
  // destructor, any source it still owns.
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  FormCreate();
}

TfrmEditSource::~TfrmEditSource() {
  // A new source that was never confirmed belongs to nobody else.
  if (FOwnsData) delete FData;
}

// Presets the current format's core members so a new source is recognised as that format. The
// caller owns the result.
JSONObject* TfrmEditSource::NewFormat3Source() {
  auto* source = new JSONObject();
  source->SetInt64(u"bookSourceType", 0);
  source->SetInt64(u"customOrder", 0);
  source->SetBoolean(u"enabled", true);
  source->SetBoolean(u"enabledExplore", true);
  source->SetInt64(u"weight", 0);
  return source;
}

// Yes gives a current-format source, No an empty flat one, and Cancel or closing the box gives
// nullptr. The caller owns any result.
JSONObject* TfrmEditSource::AskNewSource(QWidget* AParent) {
  TMessageRequest ask{AParent,
                      QMessageBox::Question,
                      QStringLiteral("新建书源"),
                      QStringLiteral("新书源用哪种格式？\n\n新格式：搜索地址 searchUrl，规则在 ruleSearch、ruleToc 等对象里；"
                                     "现在交换的书源多是这种。\n旧格式：ruleSearchUrl、ruleSearchList 等平铺字段。"),
                      QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                      QMessageBox::Yes};
  // The accelerators &3 and &2 let the keys 3 and 2 pick a format.
  ask.ButtonTexts = {{QMessageBox::Yes, QStringLiteral("新格式(&3)")},
                     {QMessageBox::No, QStringLiteral("旧格式(&2)")},
                     {QMessageBox::Cancel, QStringLiteral("取消")}};
  switch (ShowMessage(ask)) {
    case QMessageBox::Yes:
      return NewFormat3Source();
    case QMessageBox::No:
      return new JSONObject();
    default:
      return nullptr;
  }
}

// Builds only the fixed button row; BuildBody later inserts the body above it at index 0.
void TfrmEditSource::FormCreate() {
  setObjectName("frmEditSource");
  setWindowTitle(QStringLiteral("编辑书源"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  Panel1 = new QWidget(this);
  Panel1->setObjectName("Panel1");
  Panel1->setFixedHeight(43);
  auto* buttons = new QHBoxLayout(Panel1);
  buttons->setContentsMargins(12, 6, 12, 6);
  CheckBox1 = new QCheckBox(QStringLiteral("启用书源"), Panel1);
  CheckBox1->setObjectName("CheckBox1");
  // Accepts only unsigned digits, or nothing. BuildBody replaces Edit27's validator according to
  // the format.
  auto digitsOnly = [](QLineEdit* AEdit) {
    AEdit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), AEdit));
    AEdit->setFixedWidth(60);
  };
  Edit27 = new QLineEdit(QStringLiteral("0"), Panel1);
  Edit27->setObjectName("Edit27");
  digitsOnly(Edit27);
  Edit28 = new QLineEdit(QStringLiteral("0"), Panel1);
  Edit28->setObjectName("Edit28");
  digitsOnly(Edit28);
  Button3 = new QPushButton(QStringLiteral("测试书源(&T)"), Panel1);
  Button3->setObjectName("Button3");
  // Without autoDefault, pressing Enter in an input reaches only Button1, the default button.
  Button3->setAutoDefault(false);
  Button2 = new QPushButton(QStringLiteral("取消(&C)"), Panel1);
  Button2->setObjectName("Button2");
  Button2->setAutoDefault(false);
  Button1 = new QPushButton(QStringLiteral("确定(&O)"), Panel1);
  Button1->setObjectName("Button1");
  Button1->setDefault(true);
  FWeightLabel = new QLabel(QStringLiteral("权重："), Panel1);
  FSerialLabel = new QLabel(QStringLiteral("序列号："), Panel1);
  buttons->addWidget(CheckBox1);
  buttons->addSpacing(16);
  buttons->addWidget(FWeightLabel);
  buttons->addWidget(Edit27);
  buttons->addSpacing(16);
  buttons->addWidget(FSerialLabel);
  buttons->addWidget(Edit28);
  buttons->addStretch(1);
  buttons->addWidget(Button3);
  buttons->addWidget(Button2);
  buttons->addWidget(Button1);
  layout->addWidget(Panel1);

  connect(Button1, &QPushButton::clicked, this, &TfrmEditSource::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TfrmEditSource::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &TfrmEditSource::Button3Click);

  resize(GRememberedSize);
}

void TfrmEditSource::BuildBody(bool AFormat3) {
  // Rebuilding only when the format changes keeps the widgets, and what the user typed, when
  // SetData is called again with the same format.
  if (FBody && FFormat3 == AFormat3) return;
  if (FBody) {
    // The switch and the weight sit on the first page of the current format: home first.
    auto* buttons = static_cast<QHBoxLayout*>(Panel1->layout());
    // insertWidget reparents the widget to Panel1, so deleting the old body below no longer
    // deletes CheckBox1 or Edit27 along with it.
    if (CheckBox1->parentWidget() != Panel1) buttons->insertWidget(0, CheckBox1);
    if (Edit27->parentWidget() != Panel1) buttons->insertWidget(buttons->indexOf(FWeightLabel) + 1, Edit27);
    delete FBody;
    // The raw pointers into the deleted body are cleared so that CurrentScrollArea and FillFormat3
    // cannot reach freed widgets.
    FBody = nullptr;
    ScrollBox1 = nullptr;
    PageControl1 = nullptr;
    lblMixed = nullptr;
    // FInputs and FShownTexts are paired by index in ApplayEdit and ApplyFormat3, so they are
    // emptied together.
    FInputs.clear();
    FShownTexts.clear();
  }
  FFormat3 = AFormat3;
  auto* body = new QWidget(this);
  auto* bodyLayout = new QVBoxLayout(body);
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  if (AFormat3)
    BuildFormat3Body(body);
  else
    BuildFormat2Body(body);
  FBody = body;
  // Stretch 1 gives the body all spare height while Panel1 keeps its fixed 43 pixels.
  static_cast<QVBoxLayout*>(layout())->insertWidget(0, body, 1);
  FWeightLabel->setVisible(!AFormat3);
  FSerialLabel->setVisible(!AFormat3);
  Edit28->setVisible(!AFormat3);
  // The current format's weight may be negative; the serial number is the flat format's alone.
  Edit27->setValidator(
      new QRegularExpressionValidator(QRegularExpression(AFormat3 ? "-?[0-9]*" : "[0-9]*"), Edit27));
  Edit27->setFixedWidth(AFormat3 ? 100 : 60);
  // The flat format's default key; FormShow switches to "enabled" for a flat source that only has
  // that member.
  FEnableKey = AFormat3 ? QStringLiteral("enabled") : QStringLiteral("enable");
  WatchWheel(this);
  // Widgets created after this point are caught by the ChildAdded branch of eventFilter.
  for (QWidget* child : findChildren<QWidget*>()) WatchWheel(child);
}

// Creates the inputs in kInputs order, so FInputs follows that order, but places them on screen in
// a different order.
void TfrmEditSource::BuildFormat2Body(QWidget* AParent) {
  ScrollBox1 = new QScrollArea(AParent);
  ScrollBox1->setObjectName("ScrollBox1");
  ScrollBox1->setWidgetResizable(true);
  ScrollBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ScrollBox1->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(ScrollBox1);
  auto* grid = new QGridLayout(content);
  grid->setContentsMargins(8, 8, 16, 8);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(2);
  // The caption column's minimum width, less the 8-pixel left margin, keeps the inputs' left edges
  // aligned.
  grid->setColumnMinimumWidth(0, 295 - 8);
  grid->setColumnStretch(1, 1);

  auto makeLabel = [content](const TInputSpec& ASpec) {
    const int index = FieldIndex(ASpec.Key);
    auto* label = new QLabel(Q(TBookSourceItem::FieldCaptions[index]), content);
    label->setFont(FamilyFont(kSongTi, 9, ASpec.Bold));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, QColor(ASpec.Colour));
    label->setPalette(pal);
    label->setObjectName(QStringLiteral("Label_") + QString::fromStdU16String(ASpec.Key));
    return label;
  };

  QComboBox* groupBox = nullptr;
  QPlainTextEdit* memo = nullptr;
  QLabel* groupLabel = nullptr;
  QLabel* memoLabel = nullptr;
  std::vector<std::pair<QLabel*, QWidget*>> rows;
  // Numbers the line edits Edit1, Edit2 and so on in kInputs order. The first two, name and URL,
  // get the required placeholder, and the current-format form reuses those two names.
  int editNo = 0;
  for (const TInputSpec& spec : kInputs) {
    QLabel* label = makeLabel(spec);
    QWidget* input = nullptr;
    switch (spec.Kind) {
      case ikCombo:
        groupBox = new QComboBox(content);
        groupBox->setObjectName("ComboBox1");
        groupBox->setEditable(true);
        groupBox->setMaxVisibleItems(20);
        groupBox->setInsertPolicy(QComboBox::NoInsert);
        input = groupBox;
        groupLabel = label;
        break;
      case ikMemo:
        memo = new QPlainTextEdit(content);
        memo->setObjectName("Memo1");
        memo->setFixedHeight(200);
        memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        input = memo;
        memoLabel = label;
        break;
      case ikEdit: {
        auto* edit = new QLineEdit(content);
        edit->setObjectName(QStringLiteral("Edit%1").arg(++editNo));
        if (editNo <= 2) edit->setPlaceholderText(QStringLiteral("必填"));
        input = edit;
        rows.emplace_back(label, edit);
        break;
      }
    }
    input->setFont(FamilyFont(kCourier, 9));
    input->setProperty(kKeyProperty, Q(spec.Key));
    FInputs.push_back(input);
  }

  // On screen: the name with the group to its right, then the other edits, the memo last.
  int row = 0;
  auto* nameRow = new QHBoxLayout();
  // rows.front() is bookSourceName, the first ikEdit in kInputs.
  QWidget* nameEdit = rows.front().second;
  nameEdit->setFixedWidth(290);
  nameRow->addWidget(nameEdit);
  nameRow->addSpacing(12);
  nameRow->addWidget(groupLabel);
  nameRow->addWidget(groupBox, 1);
  grid->addWidget(rows.front().first, row, 0);
  grid->addLayout(nameRow, row++, 1);
  for (size_t i = 1; i < rows.size(); ++i) {
    grid->addWidget(rows[i].first, row, 0);
    grid->addWidget(rows[i].second, row++, 1);
  }
  grid->addWidget(memoLabel, row, 0, Qt::AlignTop);
  grid->addWidget(memo, row++, 1);
  // An empty last row takes the spare height so the rows stay packed at the top.
  grid->setRowStretch(row, 1);
  ScrollBox1->setWidget(content);
  AParent->layout()->addWidget(ScrollBox1);
}

// Adds pages in the order basic, addresses, then one per RuleObjects() entry. Each input goes
// through addRow, so FInputs follows the page order.
void TfrmEditSource::BuildFormat3Body(QWidget* AParent) {
  PageControl1 = new QTabWidget(AParent);
  PageControl1->setObjectName("PageControl1");
  AParent->layout()->addWidget(PageControl1);

  // A page: a scrolling grid of captions and inputs.
  auto addPage = [this](const QString& AName, const QString& ACaption) {
    auto* area = new QScrollArea(PageControl1);
    area->setObjectName(QStringLiteral("Page_") + AName);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(area);
    auto* grid = new QGridLayout(content);
    grid->setContentsMargins(8, 8, 16, 8);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    grid->setColumnMinimumWidth(0, 220);
    grid->setColumnStretch(1, 1);
    area->setWidget(content);
    PageControl1->addTab(area, ACaption);
    return grid;
  };
  auto addRow = [this](QGridLayout* AGrid, const QString& AKey, const QString& ACaption, TFieldKind AKind,
                       QWidget* AInput, bool ARequired = false) {
    QWidget* content = AGrid->parentWidget();
    // The label shows the caption and the last dotted part of the key, for example
    // "ruleSearch.bookList" gives the caption for bookList followed by "(bookList)".
    auto* label = new QLabel(ACaption + QStringLiteral("：(") + AKey.section('.', -1) + ')', content);
    label->setObjectName(QStringLiteral("Label_") + AKey);
    label->setFont(FamilyFont(kSongTi, 9, ARequired));
    if (ARequired) {
      QPalette pal = label->palette();
      pal.setColor(QPalette::WindowText, QColor(kRed));
      label->setPalette(pal);
    }
    // On the basic page lblMixed already fills row 0, so the first field lands on row 1.
    const int row = AGrid->rowCount();
    const bool tall = qobject_cast<QPlainTextEdit*>(AInput) != nullptr;
    AGrid->addWidget(label, row, 0, tall ? Qt::AlignTop : Qt::Alignment());
    AGrid->addWidget(AInput, row, 1);
    AInput->setProperty(kKeyProperty, AKey);
    AInput->setProperty(kKindProperty, int(AKind));
    // CheckBox1 and Edit27 keep the button row's font when they move to this page.
    if (AInput != CheckBox1 && AInput != Edit27) AInput->setFont(FamilyFont(kCourier, 9));
    FInputs.push_back(AInput);
  };
  auto newMemo = [](QWidget* AParentWidget, const QString& AName, int ALines) {
    auto* memo = new QPlainTextEdit(AParentWidget);
    memo->setObjectName(AName);
    memo->setFont(FamilyFont(kCourier, 9));
    memo->setFixedHeight(MemoHeight(memo, ALines));
    return memo;
  };
  auto newEdit = [](QWidget* AParentWidget, const QString& AName) {
    auto* edit = new QLineEdit(AParentWidget);
    edit->setObjectName(AName);
    edit->setMaxLength(INT_MAX);  // the default cuts long texts
    return edit;
  };
  const auto signedDigits = [](QLineEdit* AEdit) {
    AEdit->setValidator(new QRegularExpressionValidator(QRegularExpression("-?[0-9]*"), AEdit));
    AEdit->setFixedWidth(100);
  };

  QGridLayout* grid = addPage(QStringLiteral("basic"), QStringLiteral("基本"));
  QWidget* content = grid->parentWidget();
  // Hidden until FillFormat3 finds a source that mixes both formats.
  lblMixed = new QLabel(QStringLiteral("这个书源也有旧格式的成员（ruleSearchUrl 等）：表单只显示新格式的成员，"
                                       "旧格式的成员保持不变，阅读软件以新格式的成员为准。"),
                        content);
  lblMixed->setObjectName("lblMixed");
  lblMixed->setWordWrap(true);
  lblMixed->setVisible(false);
  grid->addWidget(lblMixed, 0, 0, 1, 2);
  for (const TField3& f : kBasic3) {
    const QString key = Q(f.Key);
    const QString caption = QString::fromUtf8(f.Caption);
    const bool required = key == QLatin1String("bookSourceName") || key == QLatin1String("bookSourceUrl");
    QWidget* input = nullptr;
    switch (f.Kind) {
      case fkLine: {
        // The names the flat form gives these two, so both forms answer to them.
        const QString name = key == QLatin1String("bookSourceName")  ? QStringLiteral("Edit1")
                             : key == QLatin1String("bookSourceUrl") ? QStringLiteral("Edit2")
                                                                     : QStringLiteral("edt_") + key;
        auto* edit = newEdit(content, name);
        if (required) edit->setPlaceholderText(QStringLiteral("必填"));
        input = edit;
        break;
      }
      case fkGroup: {
        auto* combo = new QComboBox(content);
        combo->setObjectName("ComboBox1");
        combo->setEditable(true);
        combo->setMaxVisibleItems(20);
        combo->setInsertPolicy(QComboBox::NoInsert);
        input = combo;
        break;
      }
      case fkType: {
        auto* combo = new QComboBox(content);
        combo->setObjectName("cbxType");
        for (int i = 0; i < 4; ++i)
          combo->addItem(QStringLiteral("%1 %2").arg(i).arg(QString::fromUtf8(kTypeNames[i])), i);
        combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        input = combo;
        break;
      }
      // addRow's addWidget reparents CheckBox1 from the button row into this page; BuildBody moves
      // it back before a rebuild.
      case fkBool:
        if (key == QLatin1String("enabled")) {
          input = CheckBox1;
        } else {
          auto* check = new QCheckBox(QStringLiteral("启用发现"), content);
          check->setObjectName("chkExplore");
          input = check;
        }
        break;
      case fkInt:
        if (key == QLatin1String("weight")) {
          input = Edit27;
        } else {
          auto* edit = newEdit(content, QStringLiteral("edt_") + key);
          signedDigits(edit);
          input = edit;
        }
        break;
      case fkHeader:
      case fkMemo:
        input = newMemo(content, QStringLiteral("edt_") + key, f.Kind == fkHeader ? 5 : 4);
        if (f.Kind == fkHeader)
          static_cast<QPlainTextEdit*>(input)->setPlaceholderText(
              QStringLiteral("{\"User-Agent\": \"Mozilla/5.0\", \"Referer\": \"https://…/\"}  或  @js: 脚本"));
        break;
      case fkExplore:
      // Neither kind appears in kBasic3, so input is never left null here.
      case fkRule:
        break;
    }
    // The switch and the weight of the button row move to this page.
    addRow(grid, key, caption, f.Kind, input, required);
  }
  // A stretching row after the last field keeps the rows at the top of the page.
  grid->setRowStretch(grid->rowCount(), 1);

  grid = addPage(QStringLiteral("addresses"), QStringLiteral("搜索与发现"));
  content = grid->parentWidget();
  for (const TField3& f : kAddresses3) {
    const QString key = Q(f.Key);
    // The searchUrl memo keeps a fixed height of 6 lines. The explore memo starts at 16 lines, and
    // its height limits are then relaxed so it can grow.
    QPlainTextEdit* memo = newMemo(content, QStringLiteral("edt_") + key, f.Kind == fkExplore ? 16 : 6);
    if (f.Kind == fkExplore) {
      memo->setMinimumHeight(memo->height());
      memo->setMaximumHeight(QWIDGETSIZE_MAX);
    }
    addRow(grid, key, QString::fromUtf8(f.Caption), f.Kind, memo);
  }
  // The explore memo's row takes the extra height of the page.
  grid->setRowStretch(grid->rowCount() - 1, 1);

  // Each rule page starts with a hidden note in row 0; FillFormat3 shows it when the rule cannot
  // be read as an object.
  for (const TRuleObject& rule : RuleObjects()) {
    const QString ruleName = Q(rule.Name);
    grid = addPage(ruleName, CaptionOf(std::begin(kRuleCaptions), std::end(kRuleCaptions), rule.Name));
    content = grid->parentWidget();
    auto* note = new QLabel(content);
    note->setObjectName(QStringLiteral("Note_") + ruleName);
    note->setWordWrap(true);
    note->setVisible(false);
    grid->addWidget(note, 0, 0, 1, 2);
    for (const char16_t* member : rule.Members) {
      // The key "rule.member" names the row, while the separate rule and member properties are
      // what reading and writing use.
      const QString key = ruleName + '.' + Q(member);
      QPlainTextEdit* memo = newMemo(content, ruleName + '_' + Q(member), 2);
      memo->setProperty(kRuleProperty, ruleName);
      memo->setProperty(kMemberProperty, Q(member));
      addRow(grid, key, CaptionOf(std::begin(kMemberCaptions), std::end(kMemberCaptions), member), fkRule, memo);
    }
    grid->setRowStretch(grid->rowCount(), 1);
  }
}

// Empty for any widget that was never given a key.
QString TfrmEditSource::KeyOf(const QWidget* AInput) { return AInput->property(kKeyProperty).toString(); }

// Linear search returning the first input whose key matches, or nullptr.
QWidget* TfrmEditSource::InputOf(const QString& AKey) const {
  for (QWidget* input : FInputs)
    if (KeyOf(input) == AKey) return input;
  return nullptr;
}

QSize TfrmEditSource::RememberedSize() { return GRememberedSize; }

void TfrmEditSource::SetData(JSONObject* AData, bool AOwned) {
  // The previous object is deleted only when this dialog owned it and it is not the same object
  // being passed in again.
  if (FOwnsData && FData != AData) delete FData;
  FData = AData;
  FOwnsData = AOwned;
  bool format3 = false;
  if (FData) {
    // The format is read under the collection lock because FData may be a source shared with the
    // collection.
    std::lock_guard<std::mutex> lock(FLogic.Sources().Lock());
    format3 = SpeaksFormat3(SourceFormatOf(FData));
  }
  BuildBody(format3);
}

void TfrmEditSource::showEvent(QShowEvent* AEvent) {
  // A dialog shown without SetData gets an empty flat body.
  if (!FBody) BuildBody(false);
  QDialog::showEvent(AEvent);
  // Spontaneous shows come from the window system, for example a restore, and skip re-centring and
  // refilling so that unsaved edits stay.
  if (AEvent->spontaneous()) return;
  if (QScreen* screen = this->screen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  FormShow();
}

void TfrmEditSource::FormShow() {
  // Signals are blocked so that refilling the group list does not report edit-text changes.
  auto* groupBox = findChild<QComboBox*>("ComboBox1");
  {
    const QSignalBlocker block(groupBox);
    groupBox->clear();
    groupBox->addItems(FGroups);
  }
  if (FFormat3) {
    FillFormat3();
    FShownTexts.clear();
    // In the current format the switch and the weight are members of FInputs, so the texts
    // snapshot covers them.
    for (QWidget* input : FInputs) FShownTexts.push_back(TextOf(input));
    return;
  }
  if (FData) {
    std::lock_guard<std::mutex> lock(FLogic.Sources().Lock());
    TBookSourceItem item(FData);
    // Sources of the newer format say "enabled"; the form edits what the source has.
    if (FData->Contains(u"enabled") && !FData->Contains(u"enable")) FEnableKey = QStringLiteral("enabled");
    // The form edits whichever of "enable" or "enabled" FEnableKey names.
    CheckBox1->setChecked(FData->GetBoolean(FEnableKey.toStdU16String()));
    Edit27->setText(QString::number(item.weight()));
    Edit28->setText(QString::number(item.serialNumber()));
    for (QWidget* input : FInputs) {
      const QString key = KeyOf(input);
      if (key.isEmpty()) continue;
      const QString text = Q(FData->GetString(key.toStdU16String()));
      if (auto* edit = qobject_cast<QLineEdit*>(input))
        edit->setText(text);
      else if (auto* combo = qobject_cast<QComboBox*>(input))
        combo->setEditText(text);
      else if (auto* memo = qobject_cast<QPlainTextEdit*>(input))
        memo->setPlainText(ForDisplay(text));
    }
  }
  // The button row's snapshot is taken even with no data, so an unchanged new source writes
  // nothing for these.
  FShownEnabled = CheckBox1->isChecked();
  FShownWeight = Edit27->text();
  FShownSerial = Edit28->text();
  FShownTexts.clear();
  for (QWidget* input : FInputs) FShownTexts.push_back(TextOf(input));
}

void TfrmEditSource::FillFormat3() {
  if (!FData) return;
  std::lock_guard<std::mutex> lock(FLogic.Sources().Lock());
  const TBookSource3 source(FData);
  // Reads the object through TBookSource3 under the collection lock for the whole fill.
  lblMixed->setVisible(SourceFormatOf(FData) == sfMixed);
  // Shows a member's text; memos remember its line ends.
  auto setText = [](QWidget* AInput, const QString& AText, bool AKeepLineEnds = true) {
    if (auto* edit = qobject_cast<QLineEdit*>(AInput)) {
      edit->setText(AText);
    } else if (auto* memo = qobject_cast<QPlainTextEdit*>(AInput)) {
      // Memos record whether the text used CRLF so that ApplyFormat3 can restore those line ends.
      // JSON rendered by ToString passes false.
      memo->setProperty(kCrLfProperty, AKeepLineEnds && AText.contains(QLatin1String("\r\n")));
      memo->setPlainText(ForDisplay(AText));
    }
  };
  // Objects and arrays are shown as indented JSON text (whose line ends are the writer's).
  auto setJsonOrText = [&](QWidget* AInput, StringView AKey) {
    if (const JSONBase* container = ContainerOf(FData, AKey))
      setText(AInput, Q(container->ToString(2, false)), false);
    else
      setText(AInput, Q(source.Text(AKey)));
  };
  for (const TRuleObject& rule : RuleObjects()) {
    const bool editable = RuleEditable(FData, rule.Name);
    auto* note = findChild<QLabel*>(QStringLiteral("Note_") + Q(rule.Name));
    // A rule that cannot be edited shows the note, and its memos are disabled below.
    note->setText(editable ? QString()
                           : QStringLiteral("这条规则不是JSON对象，表单无法读取，只能在JSON编辑区修改；它保持不变。"));
    note->setVisible(!editable);
  }
  for (QWidget* input : FInputs) {
    const String key = KeyOf(input).toStdU16String();
    // Every current-format input carries a kind property, set by addRow, which decides how it is
    // filled.
    switch (TFieldKind(input->property(kKindProperty).toInt())) {
      case fkLine:
      case fkMemo:
        setText(input, Q(source.Text(key)));
        break;
      case fkGroup:
        static_cast<QComboBox*>(input)->setEditText(Q(source.Text(key)));
        break;
      case fkType: {
        auto* combo = static_cast<QComboBox*>(input);
        const qlonglong type = FData->GetInt64(key);
        int index = combo->findData(type);
        if (index < 0) {
          // A type this form does not know: shown, kept unless another is chosen.
          combo->addItem(QString::number(type), type);
          index = combo->count() - 1;
        }
        combo->setCurrentIndex(index);
        break;
      }
      case fkInt:
        static_cast<QLineEdit*>(input)->setText(QString::number(FData->GetInt64(key)));
        break;
      case fkBool: {
        // Absent (or null, which the reader app never writes) means on.
        PJSONValue v = FData->GetItem(key);
        static_cast<QCheckBox*>(input)->setChecked(!v || v->Type() == jdtNull || v->AsBoolean());
        break;
      }
      case fkHeader:
      case fkExplore:
        setJsonOrText(input, key);
        break;
      case fkRule: {
        const String rule = input->property(kRuleProperty).toString().toStdU16String();
        const String member = input->property(kMemberProperty).toString().toStdU16String();
        setText(input, Q(source.RuleMember(rule, member)));
        // Besides the note, disabling the memos keeps users from editing text that ApplyFormat3
        // would refuse to write.
        input->setEnabled(RuleEditable(FData, rule));
        break;
      }
    }
  }
}

// The single text form used both for the snapshot and for the later comparison. Editable combos
// give their typed text, the type combo its data (for example "2"), and check boxes "1" or "0".
QString TfrmEditSource::TextOf(const QWidget* AInput) {
  if (auto* edit = qobject_cast<const QLineEdit*>(AInput)) return edit->text();
  if (auto* combo = qobject_cast<const QComboBox*>(AInput))
    return combo->isEditable() ? combo->currentText() : combo->currentData().toString();
  if (auto* memo = qobject_cast<const QPlainTextEdit*>(AInput)) return MemoText(memo);
  if (auto* check = qobject_cast<const QCheckBox*>(AInput)) return check->isChecked() ? "1" : "0";
  return QString();
}

void TfrmEditSource::ApplayEdit(TBookSourceItem ASource) {
  if (FFormat3) {
    ApplyFormat3(ASource.Object());
    return;
  }
  // Only what was changed: a form shows no more than 31 of a source's members,
  // and writing the rest back would add empty ones or change their types.
  if (CheckBox1->isChecked() != FShownEnabled)
    ASource.Object()->SetBoolean(FEnableKey.toStdU16String(), CheckBox1->isChecked());
  int32_t v = 0;
  // A weight is written only when its text changed and parses; cleared or out-of-range text leaves
  // the member alone.
  if (Edit27->text() != FShownWeight && ParseDecimal(Edit27->text(), v)) ASource.weight(v);
  if (Edit28->text() != FShownSerial && ParseDecimal(Edit28->text(), v)) ASource.serialNumber(v);
  for (size_t i = 0; i < FInputs.size(); ++i) {
    const QString key = KeyOf(FInputs[i]);
    QString text = TextOf(FInputs[i]);
    // The bound check covers a snapshot shorter than FInputs, for example after a rebuild without
    // a show; such inputs are written.
    if (key.isEmpty() || (qsizetype(i) < FShownTexts.size() && text == FShownTexts[qsizetype(i)])) continue;
    // Flat memos always go back with CRLF line ends, whatever they held before.
    if (qobject_cast<const QPlainTextEdit*>(FInputs[i])) text.replace('\n', QStringLiteral("\r\n"));
    ASource.Object()->SetString(key.toStdU16String(), text.toStdU16String());
  }
}

void TfrmEditSource::ApplyFormat3(JSONObject* ASource) {
  // Writes only inputs whose text differs from the snapshot, each according to its field kind.
  TBookSource3 source(ASource);
  for (size_t i = 0; i < FInputs.size(); ++i) {
    QWidget* input = FInputs[i];
    QString text = TextOf(input);
    // The comparison is made before CRLF is restored, matching how the snapshot was taken.
    if (qsizetype(i) < FShownTexts.size() && text == FShownTexts[qsizetype(i)]) continue;
    const String key = KeyOf(input).toStdU16String();
    if (input->property(kCrLfProperty).toBool()) text.replace('\n', QStringLiteral("\r\n"));
    int32_t number = 0;
    switch (TFieldKind(input->property(kKindProperty).toInt())) {
      case fkLine:
      case fkMemo:
      case fkGroup:
        ASource->SetString(key, text.toStdU16String());
        break;
      case fkType:
      case fkInt:
        // The type combo yields its numeric data, for example "3". Text that does not parse leaves
        // the member unchanged.
        if (ParseDecimal(text, number)) WriteInt(ASource, key, number);
        break;
      case fkBool:
        WriteBool(ASource, key, text == QLatin1String("1"));
        break;
      case fkHeader: {
        // An object stays an object (FormError saw that the text is one);
        // text, or a script that no object can hold, is written as text.
        const JSONBase* stored = ContainerOf(ASource, key);
        if (stored && stored->IsJSONObject() && !IsScriptText(text)) {
          auto header = std::make_unique<JSONObject>();
          // Blank text gives an empty object. Otherwise FormError, run before both callers apply
          // edits, has already checked that the text parses as an object.
          if (!text.trimmed().isEmpty()) header->Parse(text.toStdU16String(), false);
          ASource->SetJsonObject(key, header.release());
        } else {
          ASource->SetString(key, text.toStdU16String());
        }
        break;
      }
      case fkExplore: {
        // A list stored as an array stays one while the text is an array.
        const JSONBase* stored = ContainerOf(ASource, key);
        QString error;
        // For example, a stored array that is edited into a plain address stops being an array and
        // is written as text.
        if (stored && stored->IsJSONArray() && IsJsonContainer(text, true, error)) {
          auto list = std::make_unique<JSONArray>();
          list->Parse(text.toStdU16String(), false);
          ASource->SetJsonArray(key, list.release());
        } else {
          ASource->SetString(key, text.toStdU16String());
        }
        break;
      }
      case fkRule: {
        const String rule = input->property(kRuleProperty).toString().toStdU16String();
        const String member = input->property(kMemberProperty).toString().toStdU16String();
        // A rule the form cannot read is never replaced by what it shows.
        if (!RuleEditable(ASource, rule)) break;
        PJSONValue stored = ASource->GetItem(rule);
        // null is an absent rule: an object takes its place.
        if (stored && stored->Type() == jdtNull) ASource->SetJsonObject(rule, new JSONObject());
        // Writes the member into the rule object through TBookSource3.
        source.SetRuleMember(rule, member, text.toStdU16String());
        break;
      }
    }
  }
}

// Checks only the current format's header, and only when its text changed since the fill. Blank
// text and scripts pass; otherwise the message names the syntax fault's location when there is
// one.
QString TfrmEditSource::FormError() const {
  if (!FFormat3) return QString();
  QWidget* header = InputOf(QStringLiteral("header"));
  // Gives the header's index in FInputs for the snapshot lookup; it equals the size when the
  // header is absent from FInputs, which the bound check covers.
  const qsizetype index = qsizetype(std::find(FInputs.begin(), FInputs.end(), header) - FInputs.begin());
  const QString text = TextOf(header);
  if ((index < FShownTexts.size() && text == FShownTexts[index]) || text.trimmed().isEmpty() || IsScriptText(text))
    return QString();
  QString where;
  if (IsJsonContainer(text, false, where)) return QString();
  return QStringLiteral("请求头(header)既不是JSON对象（如 {\"User-Agent\": \"Mozilla/5.0\"}），"
                        "也不是以 @js: 或 <js> 开头的脚本") +
         (where.isEmpty() ? QString() : QStringLiteral("（%1）").arg(where)) + QStringLiteral("。");
}

// Drops the source without saving. Clearing CallBack ensures nothing receives edits, and close()
// then deletes the dialog.
void TfrmEditSource::Detach() {
  if (FOwnsData) delete FData;
  FData = nullptr;
  FOwnsData = false;
  CallBack = nullptr;
  close();
}

void TfrmEditSource::Button1Click() {
  // With no source there is nothing to save, so OK just closes.
  if (!FData) {
    close();
    return;
  }
  // A source of the collection that has gone since must not be written.
  if (!FOwnsData && !FLogic.HasSource(FData)) {
    ShowErrorBox(this, QStringLiteral("这个书源已不在书源列表中，修改无法保存。"));
    return;
  }
  const QString error = FormError();
  if (!error.isEmpty()) {
    ShowErrorBox(this, error + QStringLiteral("修改没有保存。"));
    return;
  }
  // As the JSON editor: a source without an address is no source.
  JSONObject result;
  {
    std::lock_guard<std::mutex> lock(FLogic.Sources().Lock());
    // The copy is taken under the lock because FData may be the collection's live object.
    result.Parse(FData->ToString(), false);
  }
  // The edits go to the copy only to check the result; the copy is discarded afterwards.
  ApplayEdit(TBookSourceItem(&result));
  if (!TSourceCollection::IsSource(&result)) {
    ShowErrorBox(this, QStringLiteral("书源URL未设置，修改没有保存。"));
    return;
  }
  // Past this point the dialog no longer deletes the object, whether or not a receiver takes it.
  JSONObject* confirmed = FData;
  // From here the collection owns a new source.
  FOwnsData = false;
  if (CallBack)
    CallBack(confirmed, [this](JSONObject* ASource) { ApplayEdit(TBookSourceItem(ASource)); });
  else if (!FLogic.HasSource(confirmed))
    delete confirmed;  // nobody takes the new source
  close();
}

void TfrmEditSource::Button2Click() { close(); }

void TfrmEditSource::Button3Click() {
  // The header is checked even before stopping a running test.
  const QString error = FormError();
  if (!error.isEmpty()) {
    ShowErrorBox(this, error + QStringLiteral("请改正后再测试。"));
    return;
  }
  if (FTestJob) {
    // The second press: the dialog lets go of the test at once.
    EndTest();
    return;
  }
  auto copy = std::make_unique<JSONObject>();
  {
    std::lock_guard<std::mutex> lock(FLogic.Sources().Lock());
    // Without data the test runs on the edits applied to an empty object.
    if (FData) copy->Parse(FData->ToString(), false);
  }
  ApplayEdit(TBookSourceItem(copy.get()));
  FTestLines.clear();
  // The job owns the edited copy, which FData never sees.
  FTestJob = std::make_unique<TSourceTestJob>(std::move(copy));
  if (!FTestTimer) {
    // Created once as a child of the dialog and reused for later tests.
    FTestTimer = new QTimer(this);
    FTestTimer->setInterval(30);
    connect(FTestTimer, &QTimer::timeout, this, &TfrmEditSource::PollTest);
  }
  FTestTimer->start();
  Button3->setText(QStringLiteral("停止测试(&T)"));
}

void TfrmEditSource::EndTest() {
  // The job and its pending lines are dropped; the button text returns so the next press starts a
  // new test.
  FTestJob.reset();
  if (FTestTimer) FTestTimer->stop();
  Button3->setText(QStringLiteral("测试书源(&T)"));
}

void TfrmEditSource::PollTest() {
  // Each tick moves new lines into FTestLines. The stamp is the poll time, not the moment the line
  // was written.
  if (!FTestJob) return;
  // Stamped as the log's lines are.
  const QString stamp = QTime::currentTime().toString(QStringLiteral("[hh:mm:ss.zzz] "));
  for (const String& line : FTestJob->TakeLines()) FTestLines << stamp + Q(line);
  if (!FTestJob->Done()) return;
  // A second take after Done() catches lines written between the first take and the end of the
  // job.
  for (const String& line : FTestJob->TakeLines()) FTestLines << stamp + Q(line);
  // The verdict and error are read before EndTest destroys the job.
  const bool verdict = FTestJob->Verdict();
  const String error = FTestJob->Error();
  EndTest();
  // An error replaces the log with the error text alone.
  if (!error.empty()) {
    ShowErrorBox(this, Q(error));
    return;
  }
  QString text;
  // The collected lines are joined with CRLF for the message box.
  for (const QString& line : FTestLines) text += line + QStringLiteral("\r\n");
  if (verdict)
    ShowMessage({this, QMessageBox::Information, QStringLiteral("恭喜, 检测通过!"), text, QMessageBox::Ok});
  else
    ShowMessage({this, QMessageBox::Warning, QStringLiteral("书源异常"), text, QMessageBox::Ok});
}

void TfrmEditSource::resizeEvent(QResizeEvent* AEvent) {
  QDialog::resizeEvent(AEvent);
  // Remembers the size for the next dialog the process opens.
  GRememberedSize = AEvent->size();
}

void TfrmEditSource::WatchWheel(QWidget* AWidget) { AWidget->installEventFilter(this); }

QScrollArea* TfrmEditSource::CurrentScrollArea() const {
  // The current tab's area in the current format, otherwise the flat scroll box. It is null if no
  // body exists.
  if (PageControl1) return qobject_cast<QScrollArea*>(PageControl1->currentWidget());
  return ScrollBox1;
}

bool TfrmEditSource::eventFilter(QObject* AWatched, QEvent* AEvent) {
  // Widgets added later, such as popups or rebuilt inputs, are watched too.
  if (AEvent->type() == QEvent::ChildAdded) {
    auto* added = static_cast<QChildEvent*>(AEvent);
    if (added->child()->isWidgetType()) WatchWheel(static_cast<QWidget*>(added->child()));
  }
  if (AEvent->type() != QEvent::Wheel) return QDialog::eventFilter(AWatched, AEvent);
  QScrollArea* area = CurrentScrollArea();
  if (!area) return QDialog::eventFilter(AWatched, AEvent);
  auto* wheel = static_cast<QWheelEvent*>(AEvent);
  // An unhandled turn climbs the parents as copies with the same stamp: scroll once.
  const QPoint delta = wheel->angleDelta();
  const QPoint pos = wheel->globalPosition().toPoint();
  const qint64 stamp = qint64(wheel->timestamp());
  // One wheel turn over an input reaches its parents as copies with the same timestamp, delta and
  // position; only the first of them scrolls, by one single step.
  if (!(stamp == FWheelStamp && delta == FWheelDelta && pos == FWheelPos)) {
    FWheelStamp = stamp;
    FWheelDelta = delta;
    FWheelPos = pos;
    QScrollBar* bar = area->verticalScrollBar();
    // A negative y delta is a turn toward the user, which scrolls down.
    bar->triggerAction(delta.y() < 0 ? QAbstractSlider::SliderSingleStepAdd : QAbstractSlider::SliderSingleStepSub);
  }
  // The scroll area would scroll again by several lines: the line above is the scroll.
  if (AWatched == area || AWatched == area->viewport() || AWatched == area->verticalScrollBar()) return true;
  // Other widgets still receive the wheel turn, so inputs such as combos also react to it.
  return false;
}
