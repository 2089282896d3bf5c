// The shell's dialogs. Each shows what the core gives it and hands the
// user's input to the core, which checks it and sends the commands; a
// refusal is shown in a message box while the dialog stays open. They are
// not modal loops: everything, the sockets included, keeps running on the
// main thread while one is open.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <functional>
#include <string>

#include "shell/core/shell_core.h"

namespace lumo::gui {

// Centres `dialog` on `over` (the main window when it is shown), kept inside
// the work area; in the work area's bottom-right corner otherwise.
void Place(QWidget* dialog, const QWidget* over);
// A line edit that holds at most 15 bytes of UTF-8, cut between characters.
void LimitToField(QLineEdit* edit);
// A warning with OK, titled with the caption; not blocking. objectName
// names it for the test hooks.
QMessageBox* ShowMessage(QWidget* parent, const std::string& text, const char* objectName = "message",
                         const char* title = nullptr);
// A warning with OK and Cancel, Cancel the default; `onOk` runs on OK.
QMessageBox* Confirm(QWidget* parent, const std::string& text, std::function<void()> onOk);

// Create a New Network, or Join a Network.
class NetworkDialog : public QDialog {
    Q_OBJECT
public:
    NetworkDialog(shell::ShellCore& core, bool join, QWidget* parent);
    void accept() override;

private:
    shell::ShellCore& core_;
    bool join_;
    QLineEdit* name_;
    QLineEdit* password_;
};

// Network Setting for the selected network, with Add IP Address.
class SettingDialog : public QDialog {
    Q_OBJECT
public:
    SettingDialog(shell::ShellCore& core, QWidget* parent);
    void accept() override;

private:
    void AddTo(QListWidget* list);
    void RemoveFrom(QListWidget* list);

    shell::ShellCore& core_;
    QCheckBox* approval_;
    QCheckBox* locked_;
    QListWidget* admins_;
    QListWidget* blacklist_;
};

class AddIpDialog : public QDialog {
    Q_OBJECT
public:
    AddIpDialog(std::function<void(const QString&)> add, QWidget* parent);
    void accept() override;

private:
    std::function<void(const QString&)> add_;
    QLineEdit* address_;
};

// The join requests waiting for this administrator.
class RequestDialog : public QDialog {
    Q_OBJECT
public:
    RequestDialog(shell::ShellCore& core, QWidget* parent);
    // Shows the list as the core holds it now.
    void Refresh();

private:
    void Answer(bool allow);
    void CloseWhenEmpty();

    shell::ShellCore& core_;
    QListWidget* list_;
};

// Add nickname for the selected node.
class NicknameDialog : public QDialog {
    Q_OBJECT
public:
    NicknameDialog(shell::ShellCore& core, QWidget* parent);
    void accept() override;

private:
    shell::ShellCore& core_;
    Ipv4 ip_;
    QLineEdit* name_;
};

class ConfigDialog : public QDialog {
    Q_OBJECT
public:
    ConfigDialog(shell::ShellCore& core, QWidget* parent);
    void accept() override;

private:
    shell::ShellCore& core_;
    QLineEdit* nickname_;
    QLineEdit* address_;
    QLineEdit* port_;
    QLineEdit* fileDir_;
};

// The selected node's addresses, tunnel and nickname.
class NodeTipDialog : public QDialog {
    Q_OBJECT
public:
    NodeTipDialog(const shell::NodeTip& tip, QWidget* parent);
};

// The password notices; opening it and each refresh leave the networks a
// notice says to leave.
class NoticeDialog : public QDialog {
    Q_OBJECT
public:
    NoticeDialog(shell::ShellCore& core, QWidget* parent);
    ~NoticeDialog() override;
    void Refresh();

private:
    shell::ShellCore& core_;
    QListWidget* list_;
};

}  // namespace lumo::gui
