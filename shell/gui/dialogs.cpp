/*
 * Builds the shell's dialogs: create or join a network, network settings with admin and blacklist
 * lists, add an address, join requests, nickname, system configuration, node tip and network
 * information. Each dialog takes its frame from Frame, so it deletes itself when closed, and gets
 * its buttons and fields from small helpers that also set the object names the test hooks look
 * for. An overridden accept() passes the typed text to ShellCore; a refusal text is shown in a
 * warning box and the dialog stays open with its fields kept. Place positions a dialog over a
 * visible window, or at the bottom right of the screen when there is none.
 */
#include "shell/gui/dialogs.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QVBoxLayout>

#include "shell/core/text_checks.h"
#include "shell/core/texts.h"
#include "shell/gui/icons.h"

namespace lumo::gui {
namespace {

// fromStdString reads the bytes as UTF-8 and toStdString writes UTF-8, so text crosses between Qt
// and the core unchanged.
QString Q(const std::string& s) { return QString::fromStdString(s); }
QString Q(const char* s) { return QString::fromUtf8(s); }
std::string S(const QString& s) { return s.toStdString(); }

// The dialog's frame: title, icon, deleted when closed.
void Frame(QDialog* dialog, const char* objectName, const QString& title) {
    dialog->setObjectName(objectName);
    dialog->setWindowTitle(title);
    dialog->setWindowIcon(AppIcon());
    // With WA_DeleteOnClose the dialog frees itself once it closes, so a pointer held to it is
    // only valid while it is open.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
}

// OK and Cancel, named for the test hooks.
QDialogButtonBox* OkCancel(QDialog* dialog) {
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    box->button(QDialogButtonBox::Ok)->setObjectName("ok");
    box->button(QDialogButtonBox::Cancel)->setObjectName("cancel");
    // Ok calls accept(), which the dialogs below override; an override that returns without
    // calling QDialog::accept leaves the dialog open.
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

QLineEdit* Field(QWidget* parent, const char* objectName, const QString& text = {}) {
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(objectName);
    return edit;
}

QPushButton* Button(QWidget* parent, const char* objectName, const QString& text) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    // A button with auto-default off does not become the default when it has focus, so Enter keeps
    // going to the dialog's default button instead of to "+", "-" or Browse.
    button->setAutoDefault(false);
    return button;
}

// Texts in the list's current row order; the setting lists sort as text, so this is text order.
std::vector<std::string> Lines(const QListWidget* list) {
    std::vector<std::string> lines;
    for (int i = 0; i < list->count(); ++i) lines.push_back(S(list->item(i)->text()));
    return lines;
}

}  // namespace

// adjustSize comes first so that frameGeometry already has the final size. Worked example: area
// 0..1919 wide, a 400 wide frame centred at x 1800 spans 1600..1999, crosses the right edge and is
// moved to 1520..1919. Right is clamped before left, so a frame wider than the area ends with its
// left edge on the area's left.
void Place(QWidget* dialog, const QWidget* over) {
    dialog->adjustSize();
    QScreen* screen = over && over->isVisible() ? over->screen() : QGuiApplication::primaryScreen();
    // No screen at all: the dialog keeps its place and only its size is adjusted.
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    QRect frame(QPoint(), dialog->frameGeometry().size());
    // An owner that is visible but minimized counts as absent, so the dialog goes to the bottom
    // right of that owner's screen.
    if (over && over->isVisible() && !over->isMinimized()) frame.moveCenter(over->frameGeometry().center());
    else frame.moveBottomRight(area.bottomRight());
    // Moved up or left where it would cross the right or bottom edge.
    if (frame.right() > area.right()) frame.moveRight(area.right());
    if (frame.bottom() > area.bottom()) frame.moveBottom(area.bottom());
    if (frame.left() < area.left()) frame.moveLeft(area.left());
    if (frame.top() < area.top()) frame.moveTop(area.top());
    dialog->move(frame.topLeft());
}

void LimitToField(QLineEdit* edit) {
    // Each edit keeps only what FieldText keeps; changes are detected by byte count, and setText
    // fires textChanged again, this time with the kept text.
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit](const QString& text) {
        const std::string bytes = S(text);
        const std::string kept = shell::FieldText(bytes);
        if (kept.size() == bytes.size()) return;
        // The old cursor is clamped to the new length, both counted in QString units, so it never
        // lands past the end.
        const int cursor = std::min(edit->cursorPosition(), static_cast<int>(Q(kept).size()));
        edit->setText(Q(kept));
        edit->setCursorPosition(cursor);
    });
}

// open() shows the box and returns at once, so the caller goes on while the box is up; a null
// title falls back to the common caption.
QMessageBox* ShowMessage(QWidget* parent, const std::string& text, const char* objectName, const char* title) {
    auto* box = new QMessageBox(QMessageBox::Warning, Q(title ? title : shell::text::kCaption), Q(text),
                                QMessageBox::Ok, parent);
    box->setObjectName(objectName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->button(QMessageBox::Ok)->setObjectName("ok");
    box->open();
    return box;
}

// Cancel is the default, so Enter does not confirm; onOk runs only on Ok, and Cancel does nothing.
QMessageBox* Confirm(QWidget* parent, const std::string& text, std::function<void()> onOk) {
    auto* box = new QMessageBox(QMessageBox::Warning, Q(shell::text::kCaption), Q(text),
                                QMessageBox::Ok | QMessageBox::Cancel, parent);
    box->setObjectName("confirm");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setDefaultButton(QMessageBox::Cancel);
    box->button(QMessageBox::Ok)->setObjectName("ok");
    box->button(QMessageBox::Cancel)->setObjectName("cancel");
    QObject::connect(box, &QMessageBox::accepted, box, std::move(onOk));
    box->open();
    return box;
}

// ---- Create a New Network, Join a Network ----------------------------------------

NetworkDialog::NetworkDialog(shell::ShellCore& core, bool join, QWidget* parent)
    : QDialog(parent), core_(core), join_(join) {
    Frame(this, join ? "joinDialog" : "createDialog", Q(join ? shell::text::kJoinTitle : shell::text::kCreateTitle));
    // The core is told when the dialog is built, before anything has been typed.
    core_.BeginNewNetwork();
    name_ = Field(this, "networkName");
    password_ = Field(this, "password");
    password_->setEchoMode(QLineEdit::Password);
    LimitToField(name_);
    LimitToField(password_);
    auto* form = new QFormLayout;
    form->addRow(Q(shell::text::kNetworkName), name_);
    form->addRow(Q(shell::text::kPassword), password_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(OkCancel(this));
    setMinimumWidth(300);
}

void NetworkDialog::accept() {
    const std::string name = S(name_->text()), password = S(password_->text());
    // The same two fields serve both dialogs; join_ picks which core call judges them.
    const shell::Refusal refusal = join_ ? core_.JoinNetwork(name, password) : core_.CreateNetwork(name, password);
    if (refusal) {
        ShowMessage(this, *refusal);
        return;
    }
    QDialog::accept();
}

// ---- Network Setting ----------------------------------------------------------------

SettingDialog::SettingDialog(shell::ShellCore& core, QWidget* parent) : QDialog(parent), core_(core) {
    Frame(this, "settingDialog", Q(shell::text::kSettingTitle));
    // The settings show the network selected when the dialog opens; later changes to the selection
    // do not reach an open dialog.
    const proto::StateNetwork& n = core_.selection().network;
    auto* name = Field(this, "networkName", Q(n.name));
    name->setReadOnly(true);
    approval_ = new QCheckBox(Q(shell::text::kNeedApproval), this);
    approval_->setObjectName("needApproval");
    // The flags are numbers; any nonzero value shows as checked.
    approval_->setChecked(n.needApproval != 0);
    locked_ = new QCheckBox(Q(shell::text::kLocked), this);
    locked_->setObjectName("locked");
    locked_->setChecked(n.locked != 0);

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow(Q(shell::text::kNetworkName), name);
    layout->addLayout(form);
    layout->addWidget(approval_);
    layout->addWidget(locked_);
    // Builds one address list with its "+" and "-" buttons; the lambdas capture that list, so each
    // pair of buttons edits only its own list.
    const auto list = [&](const char* label, const char* objectName, const std::vector<Ipv4>& ips,
                          const char* add, const char* remove) {
        auto* widget = new QListWidget(this);
        widget->setObjectName(objectName);
        widget->setSortingEnabled(true);  // lines sort as text
        for (Ipv4 ip : ips) widget->addItem(Q(IpText(ip)));
        auto* plus = Button(this, add, "+");
        auto* minus = Button(this, remove, "-");
        connect(plus, &QPushButton::clicked, this, [this, widget] { AddTo(widget); });
        connect(minus, &QPushButton::clicked, this, [this, widget] { RemoveFrom(widget); });
        auto* grid = new QGridLayout;
        grid->addWidget(new QLabel(Q(label), this), 0, 0, 1, 2);
        grid->addWidget(widget, 1, 0, 3, 1);
        grid->addWidget(plus, 1, 1);
        grid->addWidget(minus, 2, 1);
        widget->setMaximumHeight(90);
        layout->addLayout(grid);
        return widget;
    };
    admins_ = list(shell::text::kAdminList, "admins", n.admins, "adminAdd", "adminRemove");
    blacklist_ = list(shell::text::kBlacklist, "blacklist", n.blacklist, "blackAdd", "blackRemove");
    layout->addWidget(OkCancel(this));
}

void SettingDialog::AddTo(QListWidget* list) {
    // The added line goes straight into the list; duplicates are not checked here.
    auto* add = new AddIpDialog([list](const QString& line) { list->addItem(line); }, this);
    Place(add, this);
    add->show();
}

void SettingDialog::RemoveFrom(QListWidget* list) {
    const QList<QListWidgetItem*> picked = list->selectedItems();
    // Nothing selected: nothing to remove. Otherwise only the first selected line is offered for
    // removal.
    if (picked.isEmpty()) return;
    QListWidgetItem* line = picked.front();
    Confirm(this, shell::ConfirmRemoveIpText(S(line->text())), [list, line] { delete list->takeItem(list->row(line)); });
}

void SettingDialog::accept() {
    // Both flags and both full lists go to the core in one call.
    core_.UpdateSelectedNetwork(approval_->isChecked(), locked_->isChecked(), Lines(admins_), Lines(blacklist_));
    QDialog::accept();
}

AddIpDialog::AddIpDialog(std::function<void(const QString&)> add, QWidget* parent)
    : QDialog(parent), add_(std::move(add)) {
    Frame(this, "addIpDialog", Q(shell::text::kAddIpTitle));
    // Modal, so the settings dialog under it cannot be used while an address is typed.
    setModal(true);
    address_ = Field(this, "address");
    address_->setMaxLength(31);
    // The validator lets through only digits and dots, up to 31 characters; whether they form an
    // address is decided by ParseAddIp at Ok.
    address_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9.]*"), address_));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(address_);
    layout->addWidget(OkCancel(this));
}

void AddIpDialog::accept() {
    const auto ip = shell::ParseAddIp(S(address_->text()));
    if (!ip) {
        ShowMessage(this, "\"" + S(address_->text()) + "\" is not an IPv4 address such as 10.0.0.7.");
        return;
    }
    // The list gets the address as IpText prints the parsed value, not the typed text.
    add_(Q(IpText(*ip)));
    QDialog::accept();
}

// ---- Join requests --------------------------------------------------------------------

RequestDialog::RequestDialog(shell::ShellCore& core, QWidget* parent) : QDialog(parent), core_(core) {
    Frame(this, "requestDialog", Q(shell::text::kRequestsTitle));
    list_ = new QListWidget(this);
    list_->setObjectName("requests");
    auto* buttons = new QHBoxLayout;
    const auto add = [&](const char* name, const char* text, std::function<void()> action) {
        auto* b = Button(this, name, text);
        connect(b, &QPushButton::clicked, this, std::move(action));
        buttons->addWidget(b);
    };
    // Allow and Refuse answer only the first selected line; Allow all and Refuse all answer every
    // request and then close the dialog.
    add("allow", "Allow", [this] { Answer(true); });
    add("refuse", "Refuse", [this] { Answer(false); });
    add("allowAll", "Allow all", [this] {
        core_.AllowAll();
        close();
    });
    add("refuseAll", "Refuse all", [this] {
        core_.RefuseAll();
        close();
    });
    add("close", "Closed", [this] { close(); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addLayout(buttons);
    setMinimumSize(480, 220);
    Refresh();
}

// Rebuilds the list from the core's current requests; each line keeps its request key in UserRole,
// and the selection is kept by that key.
void RequestDialog::Refresh() {
    const QList<QListWidgetItem*> picked = list_->selectedItems();
    const QString selected = picked.isEmpty() ? QString() : picked.front()->data(Qt::UserRole).toString();
    list_->clear();
    QListWidgetItem* keep = nullptr;
    for (const auto& [key, line] : core_.joinRequests().Lines()) {
        auto* item = new QListWidgetItem(Q(line), list_);
        item->setData(Qt::UserRole, Q(key));
        if (Q(key) == selected) keep = item;
    }
    // No line is selected until the user picks one (or the one picked stays).
    list_->setCurrentItem(keep);
    // When the picked request is gone, no line stays selected, so Allow or Refuse act on nothing
    // until the user picks again.
    if (!keep) list_->clearSelection();
}

void RequestDialog::Answer(bool allow) {
    const QList<QListWidgetItem*> picked = list_->selectedItems();
    if (picked.isEmpty()) return;
    QListWidgetItem* line = picked.front();
    // The key comes from UserRole, not from the shown text.
    const std::string key = S(line->data(Qt::UserRole).toString());
    if (allow) core_.AllowJoin(key);
    else core_.RefuseJoin(key);
    // The answered line is removed locally instead of rebuilding the list, and the dialog closes
    // once the last one is gone.
    delete line;
    CloseWhenEmpty();
}

void RequestDialog::CloseWhenEmpty() {
    // close() also deletes the dialog, since Frame set WA_DeleteOnClose.
    if (list_->count() == 0) close();
}

// ---- Add nickname ---------------------------------------------------------------------

NicknameDialog::NicknameDialog(shell::ShellCore& core, QWidget* parent)
    : QDialog(parent), core_(core), ip_(core.selection().node.entry.virtualIp) {
    // The address is the node selected when the dialog opened; later selection changes do not
    // affect it.
    Frame(this, "nicknameDialog", Q(shell::AddNicknameTitle(ip_, core_.DisplayNameOf(ip_))));
    auto it = core_.names().find(ip_);
    // An address with a stored given name starts with that name; otherwise the field is empty.
    name_ = Field(this, "name", it == core_.names().end() ? QString() : Q(it->second.givenName));
    LimitToField(name_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(name_);
    layout->addWidget(OkCancel(this));
    setMinimumWidth(300);
}

void NicknameDialog::accept() {
    if (auto refusal = core_.SetGivenName(ip_, S(name_->text()))) {
        ShowMessage(this, *refusal);
        return;
    }
    QDialog::accept();
}

// ---- System Configuration -------------------------------------------------------------

ConfigDialog::ConfigDialog(shell::ShellCore& core, QWidget* parent) : QDialog(parent), core_(core) {
    Frame(this, "configDialog", Q(shell::text::kSystemConfigurationTitle));
    // The four fields start from the current settings as SystemConfigFields renders them to text.
    const shell::SystemConfigInput in = shell::SystemConfigFields(core_.settings());
    nickname_ = Field(this, "nickname", Q(in.nickname));
    LimitToField(nickname_);
    address_ = Field(this, "serverAddr", Q(in.serverAddr));
    address_->setMaxLength(31);
    port_ = Field(this, "serverPort", Q(in.serverPort));
    port_->setMaxLength(5);
    // These limits only restrict typing (a port of up to five digits); the values are judged by
    // ApplySystemConfiguration at Ok.
    port_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), port_));
    fileDir_ = Field(this, "fileDir", Q(in.fileDir));
    fileDir_->setMaxLength(259);
    auto* browse = Button(this, "browse", Q(shell::text::kBrowse));
    connect(browse, &QPushButton::clicked, this, [this] {
        // The chooser starts at the folder in the field; a cancelled chooser returns an empty
        // string and the field keeps its text.
        const QString dir = QFileDialog::getExistingDirectory(this, Q(shell::text::kChooseFolder), fileDir_->text());
        if (!dir.isEmpty()) fileDir_->setText(dir);
    });
    auto* server = new QHBoxLayout;
    // The address takes three parts of the row's width and the port one.
    server->addWidget(address_, 3);
    server->addWidget(port_, 1);
    auto* dir = new QHBoxLayout;
    dir->addWidget(fileDir_);
    dir->addWidget(browse);
    auto* form = new QFormLayout;
    form->addRow(Q(shell::text::kLocalName), nickname_);
    form->addRow(Q(shell::text::kServerAddress), server);
    form->addRow(Q(shell::text::kFileLocation), dir);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(OkCancel(this));
    setMinimumWidth(480);
}

void ConfigDialog::accept() {
    // The fields go to the core exactly as typed.
    const shell::SystemConfigInput in{S(nickname_->text()), S(address_->text()), S(port_->text()),
                                      S(fileDir_->text())};
    if (auto refusal = core_.ApplySystemConfiguration(in)) {
        ShowMessage(this, *refusal);
        return;
    }
    QDialog::accept();
}

// ---- Node Tip, Network Information ----------------------------------------------------

NodeTipDialog::NodeTipDialog(const shell::NodeTip& tip, QWidget* parent) : QDialog(parent) {
    // The fields are read-only copies of the tip at construction and are not updated while the
    // dialog is open.
    Frame(this, "nodeTipDialog", Q(shell::text::kNodeTipTitle));
    auto* form = new QFormLayout;
    const auto row = [&](const char* label, const char* objectName, const std::string& value) {
        auto* field = Field(this, objectName, Q(value));
        field->setReadOnly(true);
        form->addRow(Q(label), field);
    };
    row(shell::text::kVirtualAddress, "virtualAddress", tip.virtualAddress);
    row(shell::text::kRealAddress, "realAddress", tip.realAddress);
    row(shell::text::kTunnel, "tunnel", tip.tunnel);
    row(shell::text::kNickname, "nickname", tip.nickname);
    // Only Ok: the dialog shows information and changes nothing.
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    box->button(QDialogButtonBox::Ok)->setObjectName("ok");
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(box);
    setMinimumWidth(300);
}

NoticeDialog::NoticeDialog(shell::ShellCore& core, QWidget* parent) : QDialog(parent), core_(core) {
    Frame(this, "infoDialog", Q(shell::text::kNetworkInfoTitle));
    list_ = new QListWidget(this);
    list_->setObjectName("notices");
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    box->button(QDialogButtonBox::Ok)->setObjectName("ok");
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addWidget(box);
    setMinimumSize(620, 200);
    // Paired with the destructor's false; the open flag is cleared whenever the dialog is
    // destroyed, closing included.
    core_.SetNetworkInfoOpen(true);
    Refresh();
}

NoticeDialog::~NoticeDialog() { core_.SetNetworkInfoOpen(false); }

void NoticeDialog::Refresh() {
    // Appends without clearing, so each call adds to the list whatever lines RefreshNetworkInfo
    // returns.
    for (const std::string& line : core_.RefreshNetworkInfo()) list_->addItem(Q(line));
}

}  // namespace lumo::gui
