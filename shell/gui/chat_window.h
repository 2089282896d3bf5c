// The desktop shell's chat: one window per conversation over the chat engine
// (shell/core/chat_engine.h), with the history and its file transfer
// blocks, the input, Invite, Send File and the files dropped on it.
//
// The engine runs on its own thread and never waits for these widgets: each
// event it reports is queued to the Qt main thread, where the windows live.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextEdit>
#include <QTreeWidget>
#include <QWidget>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "shell/core/chat_engine.h"
#include "shell/core/shell_core.h"

namespace lumo::gui {

class ChatWindow;

// Texts of the chat windows, used exactly as they stand.
namespace chattext {
constexpr const char* kInvite = "Invite(&V)";
constexpr const char* kSend = "Send(&S)";
constexpr const char* kSendFile = "Send File(&F)";
constexpr const char* kChooseFile = "Please select the file to send:";
constexpr const char* kWaitingToReceive = "Waiting to receive...";
constexpr const char* kSaveAsTitle = "Receive file and save as:";
constexpr const char* kInviteTitle = "Invite";
constexpr const char* kTwoNetworks = "Cannot group chat with nodes belonged to another network";
constexpr const char* kSeparator = "-----------------------------";
constexpr const char* kReceiveLink = "[Receive]";
constexpr const char* kSaveAsLink = "[Save as]";
constexpr const char* kRefuseLink = "[Refuse]";
constexpr const char* kOpenLink = "[Open]";
constexpr const char* kOpenFolderLink = "[Open folder]";
constexpr const char* kCancelLink = "[Cancel]";
}  // namespace chattext

// The chat engine and the windows of its conversations.
class ChatCenter : public QObject {
    Q_OBJECT
public:
    explicit ChatCenter(shell::ShellCore& core);
    ~ChatCenter() override;

    // The own virtual IP changed: the engine's sockets follow.
    void SetOwnIp(Ipv4 ip);
    // Send Instant Message: the one-to-one window with `node`, opened or
    // brought to the top.
    ChatWindow* OpenWith(Ipv4 node);
    ChatWindow* Window(shell::chat::ConversationId id) const;

    shell::chat::ChatEngine& engine() { return *engine_; }
    shell::ShellCore& core() { return core_; }
    // The label of an address in titles and history: its display name, or
    // the dotted address while it has none.
    QString Label(Ipv4 ip) const;
    // The window closed: the conversation ends.
    void Closed(shell::chat::ConversationId id);

private:
    void OnEvent(const shell::chat::Event& e);
    ChatWindow* Show(const shell::chat::Event& e, bool raise);

    shell::ShellCore& core_;
    std::map<shell::chat::ConversationId, QPointer<ChatWindow>> windows_;
    std::unique_ptr<shell::chat::ChatEngine> engine_;  // last: stopped before the windows go
};

class ChatWindow : public QWidget {
    Q_OBJECT
public:
    ChatWindow(ChatCenter& center, const shell::chat::Event& opened);
    ~ChatWindow() override;

    shell::chat::ConversationId id() const { return id_; }
    // Shows what the engine told about this conversation.
    void Apply(const shell::chat::Event& e);
    // The Send button, or Enter in the input: an empty input sends nothing.
    void Send();
    void Invite();
    void SendFile();
    // Offers these files to the other members.
    void Offer(const QStringList& paths);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // One transfer's block in the history.
    struct Block {
        shell::chat::FileRef file;
        bool own = false;
        std::string name;
        std::string path;
        uint64_t size = 0;
        bool complete = false;
        QTextCursor links[3];  // the clickable words; a null cursor where there is none
        QTextCursor status;    // the range status texts replace (receiver)
        std::map<Ipv4, QTextCursor> receivers;  // owner: each receiver's status
        QTextCursor end;       // where closing lines go
    };

    void SetTitle(const shell::chat::Event& e);
    void Header(Ipv4 who);
    void Append(const QString& text, bool shadow, bool indent);
    void ShowMessage(const shell::chat::Event& e);
    void ShowLeft(const shell::chat::Event& e);
    void ShowFile(const shell::chat::Event& e);
    void OpenBlock(const shell::chat::Event& e);
    Block* Find(const shell::chat::FileRef& file);
    QTextCharFormat LinkFormat(const Block& b, int link) const;
    // Replaces the text of `spot` and keeps the spot on the new text.
    void Replace(QTextCursor& spot, const QString& text, const QTextCharFormat& format);
    void Unlink(Block& b, std::initializer_list<int> links);
    void InsertAtEnd(Block& b, const QString& line);
    void OnLink(const QUrl& url);
    QString Time() const;
    QString Percent(uint64_t done, uint64_t size) const;

    ChatCenter& center_;
    shell::chat::ConversationId id_;
    uint8_t kind_ = shell::chat::kOneToOne;
    QTextBrowser* history_;
    QTextEdit* input_;
    std::map<std::pair<Ipv4, uint32_t>, Block> blocks_;
    bool closing_ = false;
};

// Invite: the nodes of the networks, with check boxes; nodes of one network only.
class InviteDialog : public QDialog {
    Q_OBJECT
public:
    InviteDialog(shell::ShellCore& core, std::function<void(std::vector<Ipv4>)> invite, QWidget* parent);
    void accept() override;

private:
    QTreeWidget* tree_;
    std::function<void(std::vector<Ipv4>)> invite_;
};

}  // namespace lumo::gui
