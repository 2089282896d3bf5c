/*
 * Qt side of chat: ChatCenter owns the ChatEngine and one ChatWindow per conversation, and hands
 * each engine event to the right window on the main thread. A ChatWindow shows a conversation as a
 * text history above an input box. Sending text, inviting and offering files go straight to the
 * engine, and the engine's later events come back through ChatCenter::OnEvent into Apply. A file
 * offer becomes a block in the history whose link and status spans are kept as cursors, so later
 * progress, completion, refusal or cancel events rewrite them in place. A clicked link carries
 * owner, file id and link index in a "lumo:" href that OnLink decodes.
 */
#include "shell/gui/chat_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QTime>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "shell/core/texts.h"
#include "shell/gui/dialogs.h"
#include "shell/gui/icons.h"

namespace lumo::gui {
namespace {

using shell::chat::Event;
using shell::chat::EventKind;
namespace chat = shell::chat;

constexpr int kWidth = 480;
constexpr int kHeight = 570;
constexpr int kMinWidth = 300;
constexpr int kMinHeight = 350;
constexpr int kCascadeStep = 30;
constexpr int kSplitter = 5;
// Neither pane can be dragged below this height, and since the splitter's children are not
// collapsible, both always stay visible.
constexpr int kPaneMin = 50;
// 100 twips.
constexpr int kIndentPx = 7;
// A group title names at most this many other members; the rest are left out.
constexpr int kMaxTitleMembers = 10;
// Scheme of the href on transfer links; OnLink ignores any other scheme.
constexpr const char* kLinkScheme = "lumo";

QString Q(const std::string& s) { return QString::fromStdString(s); }
QString Q(const char* s) { return QString::fromUtf8(s); }

// Blocks are keyed by owner and file id together, so file id 1 from two different senders stays
// apart.
std::pair<Ipv4, uint32_t> Key(const chat::FileRef& f) { return {f.owner, f.fileId}; }

// The next window's place: down and right from the last, from the work
// area's corner again where it would leave it.
QPoint NextCascade(const QSize& size) {
    // Static, so the offset is shared by every chat window for the life of the process.
    static QPoint next;
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen, a 960 by 1140 area at the origin is assumed.
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, kWidth * 2, kHeight * 2);
    // The x and y offsets reset independently: with a 1920-wide area and 480-wide windows, x goes
    // 0, 30, … up to 1440, then 1470 would overflow and restarts at 0.
    if (next.x() + size.width() > area.width()) next.setX(0);
    if (next.y() + size.height() > area.height()) next.setY(0);
    const QPoint at = area.topLeft() + next;
    next += QPoint(kCascadeStep, kCascadeStep);
    return at;
}

QPushButton* Button(QWidget* parent, const char* name, const char* text) {
    auto* b = new QPushButton(Q(text), parent);
    b->setObjectName(name);
    b->setAutoDefault(false);
    return b;
}

}  // namespace

// ---- the center ---------------------------------------------------------------------------

ChatCenter::ChatCenter(shell::ShellCore& core) : core_(core) {
    chat::EngineConfig config;
    config.receiveDir = core.settings().fileDir;
    // Each event goes to the main thread; the engine's thread goes on at once.
    config.onEvent = [this](const Event& e) {
        // The event is copied into the queued lambda, so OnEvent runs later on the thread that
        // owns this ChatCenter, even after the engine's own reference is gone.
        QMetaObject::invokeMethod(this, [this, e] { OnEvent(e); }, Qt::QueuedConnection);
    };
    engine_ = std::make_unique<chat::ChatEngine>(config);
}

ChatCenter::~ChatCenter() {
    // The engine is destroyed before the windows; deleting a window directly does not run its
    // closeEvent, so Closed never calls into the destroyed engine. Entries whose window is already
    // gone read as null and are skipped.
    engine_.reset();
    for (auto& [id, window] : windows_)
        if (window) delete window.data();
}

void ChatCenter::SetOwnIp(Ipv4 ip) { engine_->SetOwnIp(ip); }

QString ChatCenter::Label(Ipv4 ip) const {
    const std::string name = core_.DisplayNameOf(ip);
    // Falls back to the dotted address when the shell knows no name for the node.
    return Q(name.empty() ? IpText(ip) : name);
}

ChatWindow* ChatCenter::Window(chat::ConversationId id) const {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.data();
}

ChatWindow* ChatCenter::OpenWith(Ipv4 node) {
    const Ipv4 own = core_.ownIp();
    // The engine returns 0 when it opens no conversation, and then no window appears.
    const chat::ConversationId id = engine_->OpenConversation(chat::kOneToOne, own, node);
    if (id == 0) return nullptr;
    // A locally built opened event, so a window created here gets its title the same way as one
    // the engine opens.
    Event opened;
    opened.kind = EventKind::kConversationOpened;
    opened.conversation = id;
    opened.a = own;
    opened.b = node;
    opened.members = {own, node};
    // raise is true, so an already open window is also brought to the front.
    return Show(opened, true);
}

ChatWindow* ChatCenter::Show(const Event& e, bool raise) {
    ChatWindow* w = Window(e.conversation);
    if (!w) {
        w = new ChatWindow(*this, e);
        windows_[e.conversation] = w;
        w->show();
    }
    if (raise) {
        w->raise();
        w->activateWindow();
    }
    // Alerts on every Show, whether the window was raised or not.
    QApplication::alert(w);
    return w;
}

void ChatCenter::Closed(chat::ConversationId id) {
    // The window is forgotten here, while WA_DeleteOnClose deletes the widget itself.
    windows_.erase(id);
    engine_->CloseConversation(id);
}

void ChatCenter::OnEvent(const Event& e) {
    if (e.kind == EventKind::kConversationOpened) {
        // An engine-opened conversation gets a window without taking focus, and Apply then sets
        // its title.
        Show(e, false)->Apply(e);
        return;
    }
    ChatWindow* w = Window(e.conversation);
    // Events for a conversation with no open window are dropped.
    if (!w) return;
    // What another member sent brings its window up.
    const bool fromOthers = !e.own && (e.kind == EventKind::kMessage || e.kind == EventKind::kMemberLeft ||
                                       e.kind == EventKind::kMembersChanged || e.kind == EventKind::kFileOffered);
    // Own echoes and progress events never raise the window: a peer's kMessage raises and alerts,
    // while a kFileProgress does not.
    if (fromOthers) {
        w->raise();
        QApplication::alert(w);
    }
    w->Apply(e);
}

// ---- the window ------------------------------------------------------------------------

ChatWindow::ChatWindow(ChatCenter& center, const Event& opened)
    : center_(center), id_(opened.conversation), kind_(opened.conversationKind) {
    setObjectName("chatWindow");
    // Deleted when closed; ChatCenter learns of it through closeEvent before deletion.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(AppIcon());
    setMinimumSize(kMinWidth, kMinHeight);
    setAcceptDrops(true);

    history_ = new QTextBrowser(this);
    history_->setObjectName("history");
    // Clicked anchors go to OnLink rather than being followed by the browser.
    history_->setOpenLinks(false);
    // Both panes refuse drops, so a dropped file reaches the window's dropEvent instead of being
    // inserted as text.
    history_->setAcceptDrops(false);
    connect(history_, &QTextBrowser::anchorClicked, this, &ChatWindow::OnLink);
    input_ = new QTextEdit(this);
    input_->setObjectName("input");
    input_->setAcceptRichText(false);
    input_->setAcceptDrops(false);
    // eventFilter sees the input's key presses first, so Return can send the message.
    input_->installEventFilter(this);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->setObjectName("splitter");
    splitter->setHandleWidth(kSplitter);
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(history_);
    splitter->addWidget(input_);
    history_->setMinimumHeight(kPaneMin);
    input_->setMinimumHeight(kPaneMin);
    // A taller window gives its height to the history.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);

    auto* invite = Button(this, "invite", chattext::kInvite);
    auto* sendFile = Button(this, "sendFile", chattext::kSendFile);
    auto* send = Button(this, "send", chattext::kSend);
    connect(invite, &QPushButton::clicked, this, &ChatWindow::Invite);
    connect(sendFile, &QPushButton::clicked, this, &ChatWindow::SendFile);
    connect(send, &QPushButton::clicked, this, &ChatWindow::Send);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(invite);
    buttons->addWidget(sendFile);
    buttons->addStretch();
    buttons->addWidget(send);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->addWidget(splitter);
    layout->addLayout(buttons);

    resize(kWidth, kHeight);
    // 7/10 of 570 gives 399 pixels to the history and 131 to the input, leaving 40 pixels for the
    // buttons and margins.
    splitter->setSizes({kHeight * 7 / 10, kHeight - kHeight * 7 / 10 - 40});
    // Placed after resize, so the cascade checks the window's final size against the work area.
    move(NextCascade(size()));
    SetTitle(opened);
    input_->setFocus();
}

ChatWindow::~ChatWindow() = default;

void ChatWindow::SetTitle(const Event& e) {
    const Ipv4 own = center_.core().ownIp();
    QString title;
    if (e.conversationKind == chat::kOneToOne) {
        // The title is whichever of a and b is not this node.
        title = center_.Label(e.a == own ? e.b : e.a);
    } else {
        int shown = 0;
        for (Ipv4 m : e.members) {
            if (m == own) continue;
            // shown is compared before it is incremented, so 10 labels are added at most and the
            // 11th other member stops the loop.
            if (shown++ == kMaxTitleMembers) break;
            // Each label is preceded by a space, so a group title begins with one.
            title += " " + center_.Label(m);
        }
    }
    setWindowTitle(title);
}

QString ChatWindow::Time() const { return QTime::currentTime().toString("hh:mm"); }

QString ChatWindow::Percent(uint64_t done, uint64_t size) const {
    // Also covers a size of 0, which the division below would otherwise reach; 250 of 1000 gives
    // "25%".
    if (done >= size) return "100%";
    return QString("%1%").arg(static_cast<unsigned>(done * 100 / size));
}

void ChatWindow::Append(const QString& text, bool shadow, bool indent) {
    QTextCursor c(history_->document());
    c.movePosition(QTextCursor::End);
    QTextBlockFormat block;
    block.setLeftMargin(indent ? kIndentPx : 0);
    // The document's first block is reused, so the history does not begin with an empty line.
    if (history_->document()->isEmpty()) c.setBlockFormat(block);
    else c.insertBlock(block);
    QTextCharFormat f;
    // shadow selects the palette's Dark colour, used for headers and notices, and Text otherwise.
    f.setForeground(palette().color(shadow ? QPalette::Dark : QPalette::Text));
    c.insertText(text, f);
    // Each append scrolls the history to the bottom.
    history_->verticalScrollBar()->setValue(history_->verticalScrollBar()->maximum());
}

void ChatWindow::Header(Ipv4 who) {
    Append(QString("%1 %2 (%3):").arg(center_.Label(who), Q(chat::text::kSaid), Time()), true, false);
}

void ChatWindow::Apply(const Event& e) {
    switch (e.kind) {
        case EventKind::kConversationOpened:
        case EventKind::kMembersChanged:
            // kind_ follows the event before the title is rebuilt, since SetTitle chooses its form
            // by kind.
            kind_ = e.conversationKind;
            SetTitle(e);
            return;
        case EventKind::kMessage:
            Header(e.peer);
            Append(Q(e.text), false, true);
            return;
        case EventKind::kMemberLeft:
            Append(QString("%1 %2(%3)").arg(center_.Label(e.peer), Q(chat::text::kExitFromDialog), Time()), true,
                   true);
            SetTitle(e);
            return;
        default:
            // Every remaining kind is a file event.
            ShowFile(e);
    }
}

// ---- sending ------------------------------------------------------------------------------

bool ChatWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == input_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Ctrl+Return inserts a newline, and plain Return or keypad Enter sends; returning
            // true keeps the key from reaching the edit.
            if (key->modifiers() & Qt::ControlModifier) input_->insertPlainText("\n");
            else Send();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ChatWindow::Send() {
    const QString text = input_->toPlainText();
    // An empty box sends nothing, but whitespace alone is still sent.
    if (text.isEmpty()) return;
    center_.engine().SendMessage(id_, text.toStdString());
    input_->clear();
}

void ChatWindow::Invite() {
    // The dialog hands the ticked nodes to this callback, which invites them into this
    // conversation.
    auto* dialog = new InviteDialog(
        center_.core(), [this](std::vector<Ipv4> nodes) { center_.engine().Invite(id_, std::move(nodes)); }, this);
    Place(dialog, this);
    dialog->show();
}

void ChatWindow::SendFile() {
    const QString path = QFileDialog::getOpenFileName(this, Q(chattext::kChooseFile));
    if (!path.isEmpty()) Offer({path});
}

void ChatWindow::Offer(const QStringList& paths) {
    for (const QString& path : paths) {
        const auto r = center_.engine().SendFile(id_, path.toStdString());
        // r.error is read as an errno value for strerror; each failing path gets its own message
        // while the other paths are still offered.
        if (r.error)
            gui::ShowMessage(this, "Cannot send " + path.toStdString() + ": " + std::strerror(r.error));
    }
}

void ChatWindow::dragEnterEvent(QDragEnterEvent* event) {
    // Any drag carrying URLs is accepted here; non-local ones are filtered out at drop.
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void ChatWindow::dropEvent(QDropEvent* event) {
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    // A drop with no local file is not accepted.
    if (paths.isEmpty()) return;
    event->acceptProposedAction();
    Offer(paths);
}

void ChatWindow::closeEvent(QCloseEvent* event) {
    // closing_ makes Closed run only once, even if closeEvent arrives again.
    if (!closing_) {
        closing_ = true;
        center_.Closed(id_);
    }
    QWidget::closeEvent(event);
}

// ---- transfer blocks ------------------------------------------------------------------------

ChatWindow::Block* ChatWindow::Find(const chat::FileRef& file) {
    auto it = blocks_.find(Key(file));
    return it == blocks_.end() ? nullptr : &it->second;
}

QTextCharFormat ChatWindow::LinkFormat(const Block& b, int link) const {
    QTextCharFormat f;
    f.setAnchor(true);
    // The href is "lumo:owner/fileId/link": owner 42, file 5 and link 1 give "lumo:42/5/1", which
    // OnLink splits on '/'.
    f.setAnchorHref(QString("%1:%2/%3/%4").arg(kLinkScheme).arg(b.file.owner).arg(b.file.fileId).arg(link));
    f.setForeground(palette().color(QPalette::Link));
    f.setFontUnderline(true);
    return f;
}

namespace {

// A cursor selecting [from, to) that stays put when text is inserted at its ends.
QTextCursor Range(QTextDocument* doc, int from, int to) {
    QTextCursor c(doc);
    c.setPosition(from);
    c.setPosition(to, QTextCursor::KeepAnchor);
    c.setKeepPositionOnInsert(true);
    return c;
}

}  // namespace

void ChatWindow::OpenBlock(const Event& e) {
    Block b;
    b.file = e.file;
    b.own = e.own;
    b.name = e.name;
    b.path = e.path;
    b.size = e.size;
    QTextDocument* doc = history_->document();
    Append(chattext::kSeparator, true, true);
    // For an own offer the owner is this node; otherwise it is the sending peer.
    const Ipv4 owner = e.own ? center_.core().ownIp() : e.peer;
    Append(QString("%1 %2 %3: %4 (%5 bytes)....")
               .arg(Time(), center_.Label(owner), Q(chat::text::kSendFile), Q(e.name))
               .arg(static_cast<qulonglong>(e.size)),
           false, true);
    QTextCharFormat plain;
    plain.setForeground(palette().color(QPalette::Text));
    if (e.own) {
        // One status line per receiver, then [Cancel].
        for (Ipv4 m : e.members) {
            // For an own offer, every member except this node gets a waiting span in receivers,
            // which later events for that peer rewrite.
            if (m == owner) continue;
            Append(center_.Label(m) + ": ", false, true);
            QTextCursor c(doc);
            c.movePosition(QTextCursor::End);
            const int from = c.position();
            c.insertText(Q(chattext::kWaitingToReceive), plain);
            b.receivers[m] = Range(doc, from, c.position());
        }
        // Both branches end with an empty line, into which the links are written.
        Append("", false, true);
    } else {
        Append("", false, true);
    }
    QTextCursor c(doc);
    c.movePosition(QTextCursor::End);
    const int lineStart = c.position();
    const char* words[] = {chattext::kReceiveLink, chattext::kSaveAsLink, chattext::kRefuseLink};
    // A sender gets a single Cancel link at index 0; a receiver gets Receive, Save As and Refuse
    // at 0, 1 and 2.
    const int count = e.own ? 1 : 3;
    for (int i = 0; i < count; ++i) {
        if (i) c.insertText(" ", plain);
        const int from = c.position();
        c.insertText(Q(e.own ? chattext::kCancelLink : words[i]), LinkFormat(b, i));
        b.links[i] = Range(doc, from, c.position());
    }
    // A receiver's status span covers the whole link line, so the first status Replace writes over
    // the links.
    if (!e.own) b.status = Range(doc, lineStart, c.position());
    // An empty span after the links; InsertAtEnd adds later lines at this point.
    b.end = Range(doc, c.position(), c.position());
    Append(chattext::kSeparator, true, true);
    // A second offer with the same owner and file id replaces the earlier block's record.
    blocks_[Key(e.file)] = std::move(b);
}

void ChatWindow::Replace(QTextCursor& spot, const QString& text, const QTextCharFormat& format) {
    // A span that was never set is left alone.
    if (spot.isNull()) return;
    QTextCursor c = spot;
    // This cursor moves past what it inserts; the kept one does not.
    c.setKeepPositionOnInsert(false);
    const int from = c.selectionStart();
    c.insertText(text, format);
    // The span now covers the new text, so the next Replace overwrites it: "Received 25%" becomes
    // "Received 50%".
    spot = Range(history_->document(), from, c.position());
}

void ChatWindow::Unlink(Block& b, std::initializer_list<int> links) {
    QTextCharFormat plain;
    plain.setAnchor(false);
    plain.setAnchorHref(QString());
    plain.setFontUnderline(false);
    plain.setForeground(palette().color(QPalette::Text));
    for (int i : links) {
        // Links that are already cleared or empty are skipped, so Unlink can be called repeatedly
        // on the same block.
        if (b.links[i].isNull() || !b.links[i].hasSelection()) continue;
        b.links[i].setCharFormat(plain);
        // A null cursor marks the link as gone, and OnLink ignores clicks on it.
        b.links[i] = QTextCursor();
    }
}

void ChatWindow::InsertAtEnd(Block& b, const QString& line) {
    QTextCursor c = b.end;
    c.setKeepPositionOnInsert(false);
    // A new paragraph is added after end, and end moves past it, so later lines follow in order.
    c.insertBlock();
    QTextCharFormat plain;
    plain.setForeground(palette().color(QPalette::Text));
    c.insertText(line, plain);
    b.end = Range(history_->document(), c.position(), c.position());
}

void ChatWindow::ShowFile(const Event& e) {
    if (e.kind == EventKind::kFileOffered) {
        OpenBlock(e);
        return;
    }
    Block* b = Find(e.file);
    if (!b) return;
    QTextCharFormat plain;
    plain.setForeground(palette().color(QPalette::Text));
    // Per-receiver updates apply only to peers that got a status line in OpenBlock.
    const bool toReceiver = b->own && b->receivers.count(e.peer);
    switch (e.kind) {
        case EventKind::kFileAccepted:
            // The sender's block ignores acceptance; its receiver lines change only with later
            // events.
            if (!b->own) {
                b->path = e.path;
                Unlink(*b, {0, 1, 2});
                Replace(b->status, QString("%1 %2").arg(Q(chat::text::kStartToReceive), Time()), plain);
            }
            return;
        case EventKind::kFileProgress: {
            if (b->own && !toReceiver) return;
            // For own blocks the larger of done and sent is shown.
            const uint64_t done = b->own ? std::max(e.done, e.sent) : e.done;
            QTextCursor& spot = b->own ? b->receivers[e.peer] : b->status;
            Replace(spot, QString("%1 %2").arg(Q(chat::text::kReceived), Percent(done, b->size)), plain);
            return;
        }
        case EventKind::kFileComplete: {
            const QString full = QString("%1 %2").arg(Q(chat::text::kReceived), "100%");
            if (b->own) {
                if (toReceiver) Replace(b->receivers[e.peer], full, plain);
                return;
            }
            // With complete set, OnLink and kFileClosed treat links 0 to 2 as Open, Open folder
            // and Cancel instead of the offer's links.
            b->complete = true;
            b->path = e.path;
            Replace(b->status, full, plain);
            // [Open] [Open folder] [Cancel] right after the status.
            QTextCursor c(history_->document());
            // The new links go right after the status text, on the same line.
            c.setPosition(b->status.selectionEnd());
            const char* words[] = {chattext::kOpenLink, chattext::kOpenFolderLink, chattext::kCancelLink};
            for (int i = 0; i < 3; ++i) {
                c.insertText(" ", plain);
                const int from = c.position();
                c.insertText(Q(words[i]), LinkFormat(*b, i));
                b->links[i] = Range(history_->document(), from, c.position());
            }
            return;
        }
        case EventKind::kFileRefused:
            if (b->own) {
                if (toReceiver)
                    Replace(b->receivers[e.peer],
                            QString("%1 (%2)").arg(Q(chat::text::kRefusedToReceive), Time()), plain);
                return;
            }
            Unlink(*b, {0, 1, 2});
            // A reason carried by the event replaces the default refused text.
            Replace(b->status,
                    QString("%1 %2").arg(Time(), Q(e.text.empty() ? chat::text::kRefusedToReceive : e.text)), plain);
            return;
        case EventKind::kFileCancelled:
            // Peer 0 on an own block means this node cancelled the sending: its Cancel link goes,
            // and a line is added at the block's end.
            if (b->own && e.peer == 0) {
                Unlink(*b, {0});
                InsertAtEnd(*b, QString("%1 %2 %3").arg(Time(), Q(chat::text::kCanceledSending), Q(b->name)));
            } else if (b->own) {
                if (toReceiver) Replace(b->receivers[e.peer], Q(chat::text::kCanceledReceiving), plain);
            } else {
                Unlink(*b, {0, 1, 2});
                // When the reason is the sending-cancelled text, it is prefixed with the sender's
                // label.
                const QString why = e.text == chat::text::kCanceledSending
                                        ? center_.Label(e.peer) + " " + Q(chat::text::kCanceledSending)
                                        : Q(e.text);
                Replace(b->status, Time() + " " + why, plain);
            }
            return;
        case EventKind::kFileClosed:
            // Only a whole received file keeps links: [Open], [Open folder].
            if (b->own) Unlink(*b, {0});
            else if (!b->complete) Unlink(*b, {0, 1, 2});
            return;
        default:
            return;
    }
}

void ChatWindow::OnLink(const QUrl& url) {
    if (url.scheme() != kLinkScheme) return;
    const QStringList parts = url.path().split('/');
    if (parts.size() != 3) return;
    // Owner and file id are parsed back from the href; a part that is not a number parses as 0.
    const chat::FileRef file{parts[0].toUInt(), parts[1].toUInt()};
    const int link = parts[2].toInt();
    Block* b = Find(file);
    // Link indices outside 0 to 2, and links already unlinked, are ignored.
    if (!b || link < 0 || link > 2 || b->links[link].isNull()) return;
    chat::ChatEngine& engine = center_.engine();
    if (b->own) {
        // A sender's only link is Cancel, at index 0.
        if (link == 0) engine.CancelFile(id_, file);
        return;
    }
    if (b->complete) {
        // On a completed file any click removes all three links, so Open or Open folder works
        // once, and Cancel (2) only removes them.
        Unlink(*b, {0, 1, 2});
        const QFileInfo info(Q(b->path));
        if (link == 0) QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath()));
        if (link == 1) QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath()));
        return;
    }
    switch (link) {
        case 0:
            // The receive directory is taken from the settings again before accepting, so a
            // changed System Configuration applies.
            engine.SetReceiveDir(center_.core().settings().fileDir);
            Unlink(*b, {0, 1, 2});
            engine.AcceptFile(id_, file);
            return;
        case 1: {
            const QString chosen = QFileDialog::getSaveFileName(
                this, Q(chattext::kSaveAsTitle), Q(center_.core().settings().fileDir + "/" + b->name));
            // The offer may have ended while the dialog was open.
            b = Find(file);
            // A cancelled Save As dialog leaves the links in place.
            if (chosen.isEmpty() || !b || b->links[1].isNull()) return;
            Unlink(*b, {0, 1, 2});
            engine.AcceptFile(id_, file, chosen.toStdString());
            return;
        }
        default:
            // Link 2, Refuse.
            engine.RefuseFile(id_, file);
            return;
    }
}

// ---- Invite --------------------------------------------------------------------------------

InviteDialog::InviteDialog(shell::ShellCore& core, std::function<void(std::vector<Ipv4>)> invite, QWidget* parent)
    : QDialog(parent), invite_(std::move(invite)) {
    setObjectName("inviteDialog");
    setWindowTitle(Q(chattext::kInviteTitle));
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(200, 300);
    tree_ = new QTreeWidget(this);
    tree_->setObjectName("nodes");
    tree_->setHeaderHidden(true);
    const Ipv4 own = core.ownIp();
    // One checkable item per network, with its peers as children sorted by address and this node
    // left out; each child's address is stored under UserRole.
    for (const auto& [name, network] : core.networks()) {
        auto* top = new QTreeWidgetItem(tree_, {Q(name)});
        top->setCheckState(0, Qt::Unchecked);
        std::vector<Ipv4> peers;
        for (const auto& p : network.peers)
            if (p.entry.virtualIp != own) peers.push_back(p.entry.virtualIp);
        std::sort(peers.begin(), peers.end());
        for (Ipv4 ip : peers) {
            const std::string label = core.DisplayNameOf(ip);
            // The label is "address - name", or the address alone when no name is known.
            auto* item = new QTreeWidgetItem(top, {Q(label.empty() ? IpText(ip) : IpText(ip) + " - " + label)});
            item->setData(0, Qt::UserRole, static_cast<uint>(ip));
            item->setCheckState(0, Qt::Unchecked);
        }
    }
    tree_->expandAll();
    // A network's nodes take its check state.
    connect(tree_, &QTreeWidget::itemChanged, this, [](QTreeWidgetItem* item) {
        // Only network items pass their state down; ticking a single node does not change its
        // network's box.
        if (item->parent()) return;
        for (int i = 0; i < item->childCount(); ++i) item->child(i)->setCheckState(0, item->checkState(0));
    });
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    box->button(QDialogButtonBox::Ok)->setObjectName("ok");
    box->button(QDialogButtonBox::Cancel)->setObjectName("cancel");
    connect(box, &QDialogButtonBox::accepted, this, &InviteDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &InviteDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tree_);
    layout->addWidget(box);
}

void InviteDialog::accept() {
    std::vector<Ipv4> nodes;
    int networks = 0;
    // Counts the networks with at least one ticked node; if nodes from more than one network are
    // ticked, the dialog refuses them and stays open.
    for (int n = 0; n < tree_->topLevelItemCount(); ++n) {
        QTreeWidgetItem* top = tree_->topLevelItem(n);
        bool ticked = false;
        for (int i = 0; i < top->childCount(); ++i) {
            if (top->child(i)->checkState(0) != Qt::Checked) continue;
            ticked = true;
            nodes.push_back(top->child(i)->data(0, Qt::UserRole).toUInt());
        }
        networks += ticked;
    }
    if (networks > 1) {
        gui::ShowMessage(this, chattext::kTwoNetworks, "message", shell::text::kErrorTitle);
        return;
    }
    // With nothing ticked, the dialog closes without inviting anyone.
    if (!nodes.empty()) invite_(nodes);
    QDialog::accept();
}

}  // namespace lumo::gui
