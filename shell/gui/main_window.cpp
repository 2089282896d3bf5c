/*
 * Shows one of three layouts, chosen from the core's state: a centred waiting text while not
 * connected, the Create, Join and Configuration buttons while connected with no networks, and
 * otherwise the tree of networks and their nodes. Relayout places each widget by hand from the
 * font metrics and the window size; no layout manager is used. ApplyTree applies the core's change
 * sets, keeping the name-to-item and ip-to-item maps in step with the tree items. Buttons, the
 * context menu, double clicks and the Copy key first tell the core what is selected, then emit
 * MenuChosen with an id; the window runs no command itself.
 */
#include "shell/gui/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QWindow>

#include "shell/core/texts.h"
#include "shell/gui/icons.h"

namespace lumo::gui {
namespace {

constexpr int kWidth = 260;
constexpr int kHeight = 520;
// The node's address; 0 on a network item, which is how SelectFrom tells the two kinds apart.
constexpr int kRoleIp = Qt::UserRole;
// The NodeImage as an int, kept so that TreeText can report it.
constexpr int kRoleImage = Qt::UserRole + 1;

// A node item asks the core for its label each time it is drawn, so that
// names and the display mode show without touching the items.
class NodeItem : public QTreeWidgetItem {
public:
    // Keeps a reference to the core, so the core must outlive every node item.
    NodeItem(const shell::ShellCore& core, Ipv4 ip) : core_(core) { setData(0, kRoleIp, ip); }
    // Column 0's display text comes from the core on each call, which is why RepaintLabels only
    // has to repaint the viewport.
    QVariant data(int column, int role) const override {
        if (role == Qt::DisplayRole && column == 0)
            return QString::fromStdString(core_.LabelOf(QTreeWidgetItem::data(0, kRoleIp).toUInt()));
        return QTreeWidgetItem::data(column, role);
    }

private:
    const shell::ShellCore& core_;
};

}  // namespace

// Gives each menu entry an object name that tests can find; an id the switch does not list gets an
// empty name.
const char* MenuName(shell::MenuId id) {
    using M = shell::MenuId;
    switch (id) {
        case M::kSeparator: return "separator";
        case M::kRestore: return "restore";
        case M::kCreate: return "create";
        case M::kJoin: return "join";
        case M::kSystemConfiguration: return "configuration";
        case M::kAbout: return "about";
        case M::kExit: return "exit";
        case M::kSendMessage: return "message";
        case M::kCopyIp: return "copy-ip";
        case M::kPing: return "ping";
        case M::kNodeTip: return "node-tip";
        case M::kAddNickname: return "add-nickname";
        case M::kNetwork: return "network";
        case M::kSetting: return "setting";
        case M::kLeave: return "leave";
        case M::kDelete: return "delete";
    }
    return "";
}

// Recursive: a kNetwork entry becomes a submenu filled from its own entries, a separator becomes a
// separator, and every other entry becomes an action that calls `run`.
void FillMenu(QMenu* menu, const std::vector<shell::MenuEntry>& entries,
              const std::function<void(shell::MenuId)>& run) {
    for (const auto& e : entries) {
        if (e.id == shell::MenuId::kSeparator) {
            menu->addSeparator();
        } else if (e.id == shell::MenuId::kNetwork) {
            QMenu* sub = menu->addMenu(QString::fromUtf8(e.text));
            sub->setObjectName(QString("menu-") + MenuName(e.id));
            FillMenu(sub, e.submenu, run);
        } else {
            QAction* action = menu->addAction(QString::fromUtf8(e.text));
            action->setObjectName(QString("menu-") + MenuName(e.id));
            const shell::MenuId id = e.id;
            // The id is copied into the lambda because `e` is gone by the time the action fires.
            // The menu is the connection's context, so the connection dies with the menu.
            QObject::connect(action, &QAction::triggered, menu, [run, id] { run(id); });
        }
    }
}

MainWindow::MainWindow(shell::ShellCore& core) : core_(core) {
    setObjectName("mainWindow");
    setWindowTitle(QString::fromUtf8(shell::text::kCaption));
    setWindowIcon(AppIcon());
    setMinimumSize(200, 300);
    QFont header("Tahoma", 16, QFont::Bold);

    logging_ = new QLabel(QString::fromUtf8(core_.WaitingText()), this);
    logging_->setObjectName("logging");
    logging_->setAlignment(Qt::AlignCenter);
    logging_->setWordWrap(true);
    address_ = new QLabel(this);
    address_->setObjectName("address");
    address_->setFont(header);
    nickname_ = new QLabel(this);
    nickname_->setObjectName("nickname");
    tree_ = new QTreeWidget(this);
    tree_->setObjectName("tree");
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(1);
    tree_->setRootIsDecorated(true);
    tree_->setIconSize(QSize(12, 12));
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    tree_->setToolTip(QString::fromUtf8(shell::text::kTreeTip));
    setToolTip(QString::fromUtf8(shell::text::kTreeTip));
    setFocusProxy(tree_);
    create_ = new QPushButton(QString::fromUtf8(shell::text::kCreateButton), this);
    create_->setObjectName("createButton");
    join_ = new QPushButton(QString::fromUtf8(shell::text::kJoinButton), this);
    join_->setObjectName("joinButton");
    config_ = new QPushButton(QString::fromUtf8(shell::text::kSystemConfigurationButton), this);
    config_->setObjectName("configButton");
    connect(create_, &QPushButton::clicked, this, [this] { emit MenuChosen(shell::MenuId::kCreate); });
    connect(join_, &QPushButton::clicked, this, [this] { emit MenuChosen(shell::MenuId::kJoin); });
    connect(config_, &QPushButton::clicked, this, [this] { emit MenuChosen(shell::MenuId::kSystemConfiguration); });

    // A right click on an item selects it. A right click on empty space passes null, which clears
    // the core's selection before the menu opens.
    connect(tree_, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QTreeWidgetItem* item = tree_->itemAt(pos);
        if (item) tree_->setCurrentItem(item);
        SelectFrom(item);
        PopupContextMenu(tree_->viewport()->mapToGlobal(pos));
    });
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        SelectFrom(item);
        emit MenuChosen(shell::MenuId::kSendMessage);
    });

    const shell::ShellSettings& s = core_.settings();
    // A saved size with a zero width or height falls back to 260 x 520.
    resize(s.wndWidth && s.wndHeight ? QSize(static_cast<int>(s.wndWidth), static_cast<int>(s.wndHeight))
                                     : QSize(kWidth, kHeight));
    // The bottom-right corner of the desktop's work area.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // The +1 is needed because right() and bottom() are inclusive: on an area from 0 to 1919
        // with a width of 260, x is 1660 and the window's last column is 1919.
        move(area.right() - width() + 1, area.bottom() - height() + 1);
    }
    UpdateHeader();
}

void MainWindow::UpdateHeader() {
    const bool connected = core_.connected();
    address_->setText(connected ? QString::fromStdString(IpText(core_.ownIp())) : QString());
    nickname_->setText(QString::fromStdString(core_.settings().nickname));
    Relayout();
}

void MainWindow::Relayout() {
    const Layout now = !core_.connected() ? Layout::kLogging
                       : core_.networks().empty() ? Layout::kButtons
                                                  : Layout::kTree;
    layout_ = now;
    const int w = width();
    const int n = QFontMetrics(logging_->font()).height();
    const QFontMetrics headerMetrics(address_->font());
    const int h = headerMetrics.height();
    logging_->setVisible(now == Layout::kLogging);
    address_->setVisible(now != Layout::kLogging);
    nickname_->setVisible(now != Layout::kLogging);
    tree_->setVisible(now == Layout::kTree);
    for (QPushButton* b : {create_, join_, config_}) b->setVisible(now == Layout::kButtons);
    if (now == Layout::kLogging) {
        // One line, or as many as the text needs at this width.
        logging_->setGeometry(0, height() / 2 - n, w, std::max(n, logging_->heightForWidth(w)));
        return;
    }
    const int addressWidth = headerMetrics.horizontalAdvance(address_->text());
    address_->setGeometry(3, 3, addressWidth, h);
    // The nickname to the right, its bottom level with the address's.
    nickname_->setGeometry(addressWidth + 11, 3 + h - n, std::max(0, w - addressWidth - 12), n);
    if (now == Layout::kButtons) {
        // With h = 26 the tops are 59, 113 and 167, and each button is h + 8 = 34 high, so they
        // are spaced evenly under the header.
        const int tops[] = {3 * h / 2 + 20, 3 * h + 35, 9 * h / 2 + 50};
        QPushButton* buttons[] = {create_, join_, config_};
        for (int i = 0; i < 3; ++i) buttons[i]->setGeometry(20, tops[i], std::max(0, w - 40), h + 8);
    } else {
        // The tree fills everything below the header, starting h + 6 pixels down.
        tree_->setGeometry(0, h + 6, w, std::max(0, height() - h - 6));
    }
}

QTreeWidgetItem* MainWindow::NetworkItem(const std::string& name) const {
    auto it = networkItems_.find(name);
    return it == networkItems_.end() ? nullptr : it->second;
}

void MainWindow::ApplyTree(const shell::TreeChanges& changes) {
    for (const std::string& name : changes.removedNetworks) {
        // Deleting a top-level item takes it out of the tree and deletes its children; for a name
        // with no item, delete gets null and does nothing.
        delete NetworkItem(name);  // its node items go with it
        networkItems_.erase(name);
        nodeItems_.erase(name);
    }
    for (const shell::NetworkChanges& c : changes.networks) {
        QTreeWidgetItem* network = NetworkItem(c.name);
        if (!network) {
            network = new QTreeWidgetItem(QStringList{QString::fromStdString(c.name)});
            // An ip of 0 marks this as a network item for SelectFrom and SelectTreeItem.
            network->setData(0, kRoleIp, 0u);
            // Root items stay sorted by their text.
            int at = 0;
            // A linear scan that inserts before the first name comparing greater as a std::string:
            // with "alpha" and "gamma", "beta" goes in at 1.
            while (at < tree_->topLevelItemCount() &&
                   tree_->topLevelItem(at)->text(0).toStdString() < c.name)
                ++at;
            tree_->insertTopLevelItem(at, network);
            networkItems_[c.name] = network;
        }
        // operator[] creates an empty node map for a network seen for the first time.
        auto& nodes = nodeItems_[c.name];
        for (Ipv4 ip : c.removed) {
            // An unknown ip inserts a null entry here; deleting null does nothing, and the erase
            // below removes the entry again.
            delete nodes[ip];
            nodes.erase(ip);
        }
        for (const auto& n : c.added) {
            auto* item = new NodeItem(core_, n.ip);
            item->setIcon(0, NodeIcon(n.image));
            item->setData(0, kRoleImage, static_cast<int>(n.image));
            network->addChild(item);
            nodes[n.ip] = item;
        }
        for (const auto& n : c.updated) {
            QTreeWidgetItem* item = nodes[n.ip];
            item->setIcon(0, NodeIcon(n.image));
            item->setData(0, kRoleImage, static_cast<int>(n.image));
        }
        // takeChildren detaches the items without deleting them, and they are added back in the
        // core's order. Detaching can move the current item, so it is put back afterwards.
        if (c.reorder) {
            QTreeWidgetItem* current = tree_->currentItem();
            network->takeChildren();
            for (Ipv4 ip : c.order) network->addChild(nodes[ip]);
            if (current) tree_->setCurrentItem(current);
        }
        // Only a network that has just been created is expanded; one the user collapsed stays
        // collapsed.
        if (c.created) network->setExpanded(true);
    }
    // Repaints the viewport so that labels read from the core show at once.
    tree_->viewport()->update();
    Relayout();
}

void MainWindow::RepaintLabels() { tree_->viewport()->update(); }

void MainWindow::Raise() {
    showNormal();
    raise();
    activateWindow();
}

// Null clears the core's selection. For a node, the network is its parent; for a network item, the
// item itself is the network and the ip is 0.
void MainWindow::SelectFrom(QTreeWidgetItem* item) {
    if (!item) {
        core_.ClearSelection();
        return;
    }
    const Ipv4 ip = item->data(0, kRoleIp).toUInt();
    QTreeWidgetItem* network = ip ? item->parent() : item;
    core_.SelectItem(network ? network->text(0).toStdString() : std::string(), ip);
}

// A node of 0 selects the network item itself. Returns false when the network, or the node within
// it, has no item.
bool MainWindow::SelectTreeItem(const std::string& network, Ipv4 node) {
    QTreeWidgetItem* item = NetworkItem(network);
    if (item && node) {
        const auto& nodes = nodeItems_[network];
        auto it = nodes.find(node);
        item = it == nodes.end() ? nullptr : it->second;
    }
    if (!item) return false;
    tree_->setCurrentItem(item);
    SelectFrom(item);
    return true;
}

void MainWindow::PopupContextMenu(const QPoint& globalPos) {
    QMenu menu(this);
    menu.setObjectName("contextMenu");
    // QMenu::exec returns only once the menu closes, and the menu is destroyed with this stack
    // frame, along with its action connections.
    FillMenu(&menu, core_.ContextMenuEntries(true), [this](shell::MenuId id) { emit MenuChosen(id); });
    menu.exec(globalPos);
}

// For each network in tree order, its name and one "label|image" string per node, where the label
// is the core's label and the image is the int stored under kRoleImage.
std::vector<std::pair<std::string, std::vector<std::string>>> MainWindow::TreeText() const {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* network = tree_->topLevelItem(i);
        std::vector<std::string> nodes;
        for (int k = 0; k < network->childCount(); ++k)
            nodes.push_back(network->child(k)->text(0).toStdString() + "|" +
                            std::to_string(network->child(k)->data(0, kRoleImage).toInt()));
        out.emplace_back(network->text(0).toStdString(), nodes);
    }
    return out;
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    Relayout();
    // The size without the frame, as resize() takes it back at the next
    // start: the desktop's frame around it differs from one desktop to another.
    if (isVisible()) core_.WindowResized(static_cast<uint32_t>(width()), static_cast<uint32_t>(height()));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The shell keeps running: in the tray, or minimised where there is none.
    event->ignore();
    // closeHides_ picks between hiding, where a tray can bring the window back, and minimising,
    // where there is none.
    if (closeHides_) hide();
    else showMinimized();
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
    SelectFrom(tree_->currentItem());
    PopupContextMenu(event->globalPos());
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
    // The window is dragged by its body.
    if (event->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
    QWidget::mousePressEvent(event);
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    // The Copy shortcut selects the current item in the core and then asks for its address to be
    // copied.
    if (event->matches(QKeySequence::Copy)) {
        SelectFrom(tree_->currentItem());
        emit MenuChosen(shell::MenuId::kCopyIp);
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace lumo::gui
